// Decoded records: the spell table as a sortable, filterable table, the
// character generator as a tree, the chat pose table with emote resolution,
// the motion kinematics record with a plot of its vectors.

import { api } from './api.js';
import { el, table } from './views.js';

const SVG = 'http://www.w3.org/2000/svg';

function svg(tag, attrs = {}, ...children) {
  const node = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  for (const c of children) node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return node;
}

function hex(n) {
  return `0x${(n >>> 0).toString(16).toUpperCase().padStart(8, '0')}`;
}

function num(v) {
  return typeof v === 'number' && !Number.isInteger(v) ? v.toFixed(3) : v;
}

// ---- spell table ----

const SPELL_COLUMNS = [
  ['id', 'id', (id) => Number(id)],
  ['name', 'name'],
  ['school', 'school'],
  ['category', 'category'],
  ['mana', 'base_mana'],
  ['power', 'power'],
  ['range', 'base_range_constant'],
  ['meta type', 'meta_spell_type'],
  ['extras', 'extras'],
];

function extrasKind(x) {
  if (typeof x === 'string') return x;
  if (x && typeof x === 'object') return Object.keys(x)[0] || '';
  return '';
}

function spellTable(doc) {
  const spells = Object.entries(doc.spells).map(([id, s]) => ({ ...s, id: Number(id), extras: extrasKind(s.extras) }));
  let sortKey = 'id';
  let ascending = true;
  const filter = el('input', { id: 'spell-filter', placeholder: 'filter by name, description or id', size: 40 });
  const count = el('span', { className: 'muted' });
  const tbody = el('tbody');
  const headers = SPELL_COLUMNS.map(([label, key]) => el('th', {
    className: 'sortable', 'data-key': key,
    onclick: () => {
      ascending = sortKey === key ? !ascending : true;
      sortKey = key;
      draw();
    },
  }, label));
  function draw() {
    const needle = filter.value.trim().toLowerCase();
    const rows = spells.filter((s) => !needle || String(s.id) === needle ||
      s.name.toLowerCase().includes(needle) || (s.description || '').toLowerCase().includes(needle));
    rows.sort((a, b) => {
      const x = a[sortKey];
      const y = b[sortKey];
      const c = typeof x === 'number' && typeof y === 'number' ? x - y : String(x).localeCompare(String(y));
      return ascending ? c : -c;
    });
    for (const h of headers) {
      h.classList.toggle('sorted', h.dataset.key === sortKey);
      h.dataset.order = h.dataset.key === sortKey ? (ascending ? 'asc' : 'desc') : '';
    }
    tbody.replaceChildren(...rows.map((s) => el('tr', { title: s.description },
      SPELL_COLUMNS.map(([, key]) => el('td', {}, num(s[key]))))));
    count.textContent = ` ${rows.length} of ${spells.length} spells`;
  }
  filter.addEventListener('input', draw);
  draw();
  const sets = Object.entries(doc.spell_sets).map(([id, set]) => [id,
    Object.entries(set.tiers).map(([tier, t]) => `${tier}: ${t.spells.join(', ')}`).join('; ')]);
  return el('div', { id: 'spells' },
    el('h2', {}, `Spell table ${hex(doc.id)}`),
    el('p', {}, filter, count),
    el('table', { id: 'spell-table' }, el('thead', {}, el('tr', {}, headers)), tbody),
    el('h3', {}, `${sets.length} spell sets`),
    table(['set', 'tiers (level: spell ids)'], sets));
}

// ---- character generator: a tree of the whole record ----

function tree(label, value, open) {
  if (value === null || typeof value !== 'object') {
    return el('li', {}, el('span', { className: 'key' }, label), ': ', el('span', { className: 'value' }, num(value) ?? 'null'));
  }
  const entries = Array.isArray(value) ? value.map((v, i) => [String(i), v]) : Object.entries(value);
  const name = value.name !== undefined && typeof value.name === 'string' ? ` ${value.name}` : '';
  return el('li', {}, el('details', { open },
    el('summary', {}, el('span', { className: 'key' }, label), name,
      el('span', { className: 'muted' }, Array.isArray(value) ? ` [${entries.length}]` : ` {${entries.length}}`)),
    el('ul', {}, entries.map(([k, v]) => tree(k, v, false)))));
}

function charGen(doc) {
  return el('div', { id: 'chargen' },
    el('h2', {}, `Character generator ${hex(doc.id)}`),
    el('ul', { className: 'tree' },
      tree('starter_areas', doc.starter_areas, true),
      tree('heritage_groups', doc.heritage_groups, true)));
}

// ---- chat pose table, with emote resolution ----

function chatPose(doc) {
  const resolve = (token) => {
    // Own keys only: a token such as "constructor" names no pose.
    if (!Object.hasOwn(doc.chat_pose_hash, token)) return null;
    const pose = doc.chat_pose_hash[token];
    return { token, pose, emote: Object.hasOwn(doc.chat_emote_hash, pose) ? doc.chat_emote_hash[pose] : null };
  };
  const input = el('input', { id: 'emote-token', placeholder: '*token*', size: 20 });
  const out = el('p', { id: 'emote-result', className: 'muted' }, 'Type a token to resolve it.');
  input.addEventListener('input', () => {
    const r = resolve(input.value.trim());
    out.textContent = r
      ? `${r.token} → pose ${r.pose}: "${r.emote?.my_emote ?? '(none)'}" / "${r.emote?.other_emote ?? '(none)'}"`
      : 'No such token.';
  });
  const rows = Object.keys(doc.chat_pose_hash).sort().map((token) => {
    const r = resolve(token);
    return [token, r.pose, r.emote ? r.emote.my_emote : el('span', { className: 'muted' }, 'no emote'),
      r.emote ? r.emote.other_emote : ''];
  });
  return el('div', { id: 'chatpose' },
    el('h2', {}, `Chat pose table ${hex(doc.id)}`),
    el('p', {}, 'Resolve ', input), out,
    table(['token', 'pose', 'my emote', 'other emote'], rows, { id: 'pose-table' }));
}

// ---- motion kinematics, with a plot of the vectors on the x-y plane ----

function plot(cycles) {
  const vectors = [];
  for (const [id, c] of cycles) {
    if (c.first_vector) vectors.push({ id, v: c.first_vector, kind: 'first' });
    if (c.second_vector) vectors.push({ id, v: c.second_vector, kind: 'second' });
  }
  const reach = Math.max(1e-9, ...vectors.map(({ v }) => Math.max(Math.abs(v.x), Math.abs(v.y))));
  const scale = 90 / reach;
  const num2 = (x) => (typeof x === 'number' ? x : 0);
  return svg('svg', { viewBox: '-100 -100 200 200', width: 220, height: 220, class: 'plot', role: 'img' },
    svg('line', { x1: -100, y1: 0, x2: 100, y2: 0, class: 'axis' }),
    svg('line', { x1: 0, y1: -100, x2: 0, y2: 100, class: 'axis' }),
    ...vectors.map(({ id, v, kind }) => svg('line', {
      x1: 0, y1: 0, x2: num2(v.x) * scale, y2: -num2(v.y) * scale, class: `vec ${kind}`,
    }, svg('title', {}, `cycle ${id} ${kind}: (${num(v.x)}, ${num(v.y)}, ${num(v.z)})`))));
}

function vec(v) {
  return v ? `(${num(v.x)}, ${num(v.y)}, ${num(v.z)})` : '-';
}

function kinematics(doc) {
  const tables = Object.entries(doc.tables).map(([id, t]) => {
    const cycles = Object.entries(t.cycles);
    return el('section', { className: 'kinematics-table' },
      el('h3', {}, `Table ${id}, parameter ${t.parameter}`),
      el('div', { className: 'side' },
        table(['cycle', 'first vector', 'second vector'], cycles.map(([c, v]) => [c, vec(v.first_vector), vec(v.second_vector)])),
        plot(cycles)));
  });
  return el('div', { id: 'kinematics' },
    el('h2', {}, `Motion kinematics ${hex(doc.id)}, version ${doc.version}`),
    el('h3', {}, 'Setup defaults'),
    table(['setup', 'default'], Object.entries(doc.setup_defaults)),
    tables.length ? tables : el('p', {}, 'No table.'),
    el('p', { className: 'muted' }, 'Plots show each vector on the x-y plane (first in blue, second in orange).'));
}

// The records with a view of their own.
const RENDERERS = { spells: spellTable, chargen: charGen, chatpose: chatPose, kinematics };

// A record without a view of its own shows its document as it is.
function renderer(name) {
  return Object.hasOwn(RENDERERS, name) ? RENDERERS[name] : (doc) => el('pre', { className: 'json' }, JSON.stringify(doc, null, 2));
}

export async function showRecord(name) {
  return renderer(name)(await api.decodeRecord(name));
}

export async function showDecoded(ns, id) {
  const entry = await api.entry(ns, id);
  const doc = await api.decodeKey(ns, id);
  const view = renderer(entry.decoder)(doc);
  view.prepend(el('p', { className: 'muted' }, `Decoded from ${ns}:${entry.file_id}, won by ${entry.winner.layer}.`));
  return view;
}
