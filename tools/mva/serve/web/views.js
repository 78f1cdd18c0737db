// The views of the stack: layers, the merged view, one entry, the diff.

import { api, ApiError } from './api.js';

/** An element with attributes (properties for on* handlers) and children. */
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else if (k === 'className') node.className = v;
    else node.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) {
    if (c === undefined || c === null || c === false) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return node;
}

// The two figures below are mva's own (tools/mva/text.cpp), made with the same integer
// arithmetic so that no rounding of floating point makes the page read otherwise.

/** Sizes as mva prints them: powers of 1024, a tenth rounded up. */
export function size(bytes) {
  if (bytes === undefined || bytes === null) return '';
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KiB', 'MiB', 'GiB', 'TiB', 'PiB', 'EiB'];
  const b = BigInt(bytes);
  let u = 0;
  let tenths;
  for (;; u++) {
    const shift = BigInt(10 * (u + 1));
    const below = (1n << shift) - 1n;
    tenths = (b >> shift) * 10n + (((b & below) * 10n + below) >> shift);
    if (tenths < 10240n || u + 1 === units.length) break;
  }
  return `${tenths / 10n}.${tenths % 10n} ${units[u]}`;
}

/** The compression figure as mva prints it: the stored size as a percentage of the payload. */
export function storedShare(payload, stored) {
  if (!payload) return '-';
  const p = BigInt(payload);
  const tenths = (2000n * BigInt(stored) + p) / (2n * p);
  return `${tenths / 10n}.${tenths % 10n}%`;
}

export function entryLink(ns, id, text) {
  return el('a', { href: `#/entry?namespace=${encodeURIComponent(ns)}&id=${id}` }, text || id);
}

/** An entry's flags as mva ls prints them. */
function flagsText(e) {
  const out = [];
  if (e.compressed) out.push('compressed');
  if (e.pruned) out.push('pruned');
  if (e.checksummed) out.push('checksum');
  return out.join(',') || '-';
}

export function table(headers, rows, attrs = {}) {
  return el('table', attrs,
    el('thead', {}, el('tr', {}, headers.map((h) => el('th', {}, h)))),
    el('tbody', {}, rows.map((r) => el('tr', {}, r.map((c) => el('td', {}, c))))));
}

export function showError(e) {
  const panel = document.getElementById('error');
  const causes = e instanceof ApiError ? e.causes : [];
  // replaceChildren writes a null child as the text "null": no causes, no list.
  panel.replaceChildren(
    el('strong', {}, e instanceof ApiError ? `Error ${e.status}: ` : 'Error: '), e.message,
    ...(causes.length ? [el('ul', {}, causes.map((c) => el('li', {}, `caused by: ${c}`)))] : []));
  panel.hidden = false;
}

export function clearError() {
  const panel = document.getElementById('error');
  panel.hidden = true;
  panel.replaceChildren();
}

// ---- layers ----

export async function showLayers() {
  const d = await api.layers();
  const layers = d.layers.map((l) => el('section', { className: 'layer' },
    el('h3', {}, `${l.precedence}. ${l.path}`),
    el('p', { className: 'muted' }, `${l.entries} entries, file ${size(l.file_size)}`),
    l.error ? el('p', { className: 'error' }, l.error) : null,
    table(['namespace', 'entries', 'size', 'stored'], l.namespaces.map((n) => [
      el('a', { href: `#/entries?namespace=${encodeURIComponent(n.namespace)}` }, n.namespace),
      n.entries, size(n.size), `${size(n.stored_size)} (${storedShare(n.size, n.stored_size)})`]))));
  return el('div', { id: 'layers' },
    el('h2', {}, 'Layer stack'),
    el('p', { className: 'muted' }, `Sources: ${d.sources.join(', ')}. The first layer that holds a key unpruned wins it.`),
    layers.length ? layers : el('p', {}, 'No archive is mounted.'),
    el('h3', {}, 'Skipped archives'),
    d.skipped.length
      ? table(['archive', 'reason'], d.skipped.map((s) => [s.path, s.reason]), { id: 'skipped' })
      : el('p', { className: 'muted' }, 'None.'),
    d.diff ? el('p', {}, 'Comparing ', el('a', { href: '#/diff' }, `${d.diff.old} → ${d.diff.new}`)) : null);
}

// ---- the merged view ----

const FILTERS = ['namespace', 'id', 'first', 'last', 'type'];

export async function showEntries(params) {
  const query = Object.fromEntries(FILTERS.map((k) => [k, params.get(k) || '']));
  const [page, layers] = await Promise.all([
    api.entries({ ...query, after: params.get('after'), limit: params.get('limit') || 200 }),
    api.layers()]);
  const names = [...new Set(layers.layers.flatMap((l) => l.namespaces.map((n) => n.namespace)))].sort();

  const form = el('form', { id: 'filters', className: 'filters' },
    el('label', {}, 'namespace ', el('select', { name: 'namespace' },
      el('option', { value: '' }, 'all'),
      names.map((n) => el('option', { value: n, selected: n === query.namespace }, n)))),
    FILTERS.slice(1).map((k) => el('label', {}, `${k} `,
      el('input', { name: k, value: query[k], size: 10, placeholder: k === 'type' ? 'type id' : 'hex id' }))),
    el('button', { type: 'submit' }, 'Filter'));
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const q = new URLSearchParams();
    for (const [k, v] of new FormData(form)) if (v) q.set(k, v);
    location.hash = `#/entries?${q}`;
  });

  const rows = page.entries.map((e) => [
    e.namespace, entryLink(e.namespace, e.file_id), e.type_id, size(e.size), size(e.stored_size),
    flagsText(e), `${e.precedence}. ${e.layer}`, e.hidden.length ? `${e.hidden.length} hidden` : '']);
  const nav = el('p', { className: 'pager' });
  const base = new URLSearchParams(Object.entries(query).filter(([, v]) => v));
  if (params.get('after')) nav.append(el('a', { href: `#/entries?${base}` }, '⇤ first page'), ' ');
  if (page.next) {
    const next = new URLSearchParams(base);
    next.set('after', page.next);
    nav.append(el('a', { href: `#/entries?${next}`, id: 'next-page' }, 'next page →'));
  }
  return el('div', { id: 'entries' },
    el('h2', {}, 'Merged view'),
    form,
    page.partial ? el('p', { className: 'muted' }, 'The filter matched few entries in the time a page may take: a shorter page, continued by the next.') : null,
    page.entries.length
      ? table(['namespace', 'file id', 'type', 'size', 'stored', 'flags', 'winning layer', ''], rows, { id: 'entry-table' })
      : el('p', {}, 'No entry matches.'),
    nav);
}

// ---- one entry ----

function hexView(hex) {
  const lines = [];
  for (let at = 0; at < hex.length; at += 32) {
    const chunk = hex.slice(at, at + 32);
    const bytes = chunk.match(/../g) || [];
    const ascii = bytes.map((b) => {
      const c = parseInt(b, 16);
      return c >= 0x20 && c < 0x7f ? String.fromCharCode(c) : '.';
    }).join('');
    lines.push(`${(at / 2).toString(16).padStart(8, '0')}  ${bytes.join(' ').padEnd(47)}  ${ascii}`);
  }
  return el('pre', { className: 'hex', id: 'hex' }, lines.join('\n'));
}

function layerRow(l, role) {
  if (l.error) return [role, `${l.precedence}. ${l.layer}`, el('span', { className: 'error' }, l.error), '', '', '', ''];
  return [role, `${l.precedence}. ${l.layer}`, l.type_id, `${l.size} B`, `${l.stored_size} B`, flagsText(l), l.checksum || '-'];
}

export async function showEntry(ns, id) {
  const e = await api.entry(ns, id);
  const w = e.winner;
  return el('div', { id: 'entry' },
    el('h2', {}, `${e.namespace}:${e.file_id}`),
    el('dl', { className: 'facts' },
      el('dt', {}, 'file type'), el('dd', {}, `${e.file_type} (from the file id)`),
      el('dt', {}, 'winner'), el('dd', {}, `${w.precedence}. ${w.layer}`),
      el('dt', {}, 'size'), el('dd', {}, `${w.size} B (stored ${w.stored_size} B, ${storedShare(w.size, w.stored_size)}, at offset ${w.offset})`),
      el('dt', {}, 'flags'), el('dd', {}, flagsText(w)),
      el('dt', {}, 'checksum'), el('dd', { id: 'checksum-state' }, e.checksum_state + (w.checksum ? ` (${w.checksum})` : '')),
      el('dt', {}, 'decoder'), el('dd', {}, e.decoder
        ? el('a', { href: `#/decode?namespace=${encodeURIComponent(e.namespace)}&id=${e.file_id}`, id: 'decode-link' }, `decode as ${e.decoder}`)
        : 'none for this file id')),
    el('p', {}, el('a', { href: api.payloadUrl(e.namespace, e.file_id), download: `${e.file_id.slice(2)}.bin`, id: 'download' }, 'Download the payload')),
    el('h3', {}, 'Layers that hold it'),
    table(['', 'layer', 'type', 'size', 'stored', 'flags', 'checksum'],
      [layerRow(w, 'wins'), ...e.hidden.map((h) => layerRow(h, 'hidden'))], { id: 'holders' }),
    e.read_error ? el('p', { className: 'error' }, `The payload cannot be read: ${e.read_error}`) : null,
    e.head !== undefined ? [el('h3', {}, `First ${e.head.length / 2} bytes`), hexView(e.head)] : null);
}

// ---- diff ----

export async function showDiff(params) {
  const page = await api.diff({ after: params.get('after'), limit: 200 });
  const counts = {};
  for (const c of page.changes) counts[c.change] = (counts[c.change] || 0) + 1;
  const rows = page.changes.map((c) => [
    el('span', { className: `change ${c.change}` }, c.change),
    c.change === 'removed' ? `${c.namespace}:${c.file_id}` : entryLink(c.namespace, c.file_id, `${c.namespace}:${c.file_id}`),
    c.cannot_express ? el('span', { className: 'warn' }, `a patch cannot express this: ${c.cannot_express}`) : '']);
  const nav = el('p', { className: 'pager' });
  if (params.get('after')) nav.append(el('a', { href: '#/diff' }, '⇤ first page'), ' ');
  if (page.next) nav.append(el('a', { href: `#/diff?after=${encodeURIComponent(page.next)}` }, 'next page →'));
  return el('div', { id: 'diff' },
    el('h2', {}, `Diff: ${page.old} → ${page.new}`),
    el('p', { className: 'muted' }, Object.entries(counts).map(([k, v]) => `${v} ${k}`).join(', ') || 'No difference on this page.'),
    page.changes.length ? table(['change', 'key', ''], rows, { id: 'diff-table' }) : null,
    nav);
}
