// The explorer's JSON API, as the page uses it; the same endpoints serve automation.

export class ApiError extends Error {
  constructor(status, message, causes) {
    super(message);
    this.status = status;
    this.causes = causes || [];
  }
}

export function apiUrl(path, params = {}) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v !== undefined && v !== null && v !== '') q.set(k, v);
  }
  const s = q.toString();
  return s ? `${path}?${s}` : path;
}

export async function getJson(path, params) {
  const response = await fetch(apiUrl(path, params), { headers: { Accept: 'application/json' } });
  const text = await response.text();
  let body;
  try {
    body = JSON.parse(text);
  } catch {
    throw new ApiError(response.status, `HTTP ${response.status}: the answer is not JSON`);
  }
  if (!response.ok) throw new ApiError(response.status, body.error || `HTTP ${response.status}`, body.causes);
  return body;
}

export const api = {
  layers: () => getJson('/api/layers'),
  entries: (params) => getJson('/api/entries', params),
  entry: (ns, id) => getJson('/api/entry', { namespace: ns, id }),
  records: () => getJson('/api/records'),
  decodeRecord: (name) => getJson('/api/decode', { record: name }),
  decodeKey: (ns, id) => getJson('/api/decode', { namespace: ns, id }),
  diff: (params) => getJson('/api/diff', params),
  payloadUrl: (ns, id) => apiUrl('/api/payload', { namespace: ns, id }),
};
