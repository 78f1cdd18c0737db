// The page's router: the part of the address after '#' names the view and its
// parameters, so every view can be bookmarked and the back button works.

import { api } from './api.js';
import { el, showLayers, showEntries, showEntry, showDiff, showError, clearError } from './views.js';
import { showRecord, showDecoded } from './records.js';

const views = {
  layers: () => showLayers(),
  entries: (p) => showEntries(p),
  entry: (p) => showEntry(p.get('namespace'), p.get('id')),
  record: (p) => showRecord(p.get('name')),
  decode: (p) => showDecoded(p.get('namespace'), p.get('id')),
  diff: (p) => showDiff(p),
};

function currentRoute() {
  const hash = location.hash.replace(/^#\/?/, '');
  const [name, query] = hash.split('?', 2);
  return { name: Object.hasOwn(views, name) ? name : 'layers', params: new URLSearchParams(query || '') };
}

let routing = 0;
async function route() {
  const { name, params } = currentRoute();
  const ticket = ++routing;
  clearError();
  for (const a of document.querySelectorAll('nav a')) {
    a.classList.toggle('active', a.dataset.view === name && (name !== 'record' || a.href.endsWith(params.get('name'))));
  }
  const main = document.getElementById('view');
  main.setAttribute('aria-busy', 'true');
  try {
    const node = await views[name](params);
    // A later navigation wins over a slower earlier one.
    if (ticket === routing) main.replaceChildren(node);
  } catch (e) {
    if (ticket === routing) {
      main.replaceChildren();
      showError(e);
    }
  } finally {
    if (ticket === routing) main.removeAttribute('aria-busy');
  }
}

async function search(event) {
  event.preventDefault();
  const ns = document.getElementById('search-namespace').value;
  const id = document.getElementById('search-id').value.trim();
  if (ns) {
    location.hash = `#/entry?namespace=${encodeURIComponent(ns)}&id=${encodeURIComponent(id)}`;
    return;
  }
  // Any namespace: the one key with that id opens, several are listed.
  try {
    clearError();
    const page = await api.entries({ id, limit: 20 });
    if (page.entries.length === 1) {
      const e = page.entries[0];
      location.hash = `#/entry?namespace=${encodeURIComponent(e.namespace)}&id=${e.file_id}`;
    } else if (page.entries.length === 0) {
      showError(new Error(`no layer holds file id ${id}`));
    } else {
      location.hash = `#/entries?id=${encodeURIComponent(id)}`;
    }
  } catch (e) {
    showError(e);
  }
}

// A link for each record the explorer decodes, before the diff's.
async function recordLinks() {
  const diff = document.getElementById('nav-diff');
  for (const r of (await api.records()).records) {
    const title = r.label[0].toUpperCase() + r.label.slice(1);
    diff.before(el('a', { href: `#/record?name=${r.name}`, 'data-view': 'record', id: `nav-${r.name}` }, title));
  }
}

async function start() {
  document.getElementById('search').addEventListener('submit', search);
  window.addEventListener('hashchange', route);
  try {
    await recordLinks();
  } catch (e) {
    showError(e);
  }
  route();
  try {
    const layers = await api.layers();
    const select = document.getElementById('search-namespace');
    const names = new Set();
    for (const layer of layers.layers) for (const ns of layer.namespaces) names.add(ns.namespace);
    for (const name of [...names].sort()) select.append(new Option(name, name));
    document.getElementById('nav-diff').hidden = !layers.diff;
  } catch (e) {
    showError(e);
  }
}

start();
