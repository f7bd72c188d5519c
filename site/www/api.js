// door-site's JSON API as the console calls it. The session is door-site's cookie (HttpOnly: no
// script sees it); every state change (POST, PUT, DELETE) carries the session's CSRF token in the
// X-CSRF-Token header, which door-site refuses to act without. Failures become ApiError with
// door-site's own words ({"error": ...}) or words of ours when it said nothing usable.

let csrfToken = null;
let onSessionEnded = null;

export function setCsrf(token) {
  csrfToken = token;
}

// `handler(error)` runs when an answer says the session is gone (401), except for the login.
export function whenSessionEnds(handler) {
  onSessionEnded = handler;
}

export class ApiError extends Error {
  constructor(status, message, body, retryAfterS) {
    super(message);
    this.status = status;
    this.body = body;
    this.retryAfterS = retryAfterS;
  }
}

const STATUS_WORDS = {
  400: 'door-site refused the request as malformed',
  401: 'you are not logged in',
  403: 'you may not do that',
  404: 'not found',
  409: 'that conflicts with what door-site already has',
  413: 'that is too large for door-site',
  429: 'too many attempts; wait and try again',
};

// Calls `method` `path` with `body` (an object sent as JSON, or {csv: text} sent as text/csv).
// Result: the parsed JSON answer, or null for an empty one. `signal` aborts it (an AbortError
// is thrown then).
export async function api(method, path, body, { signal } = {}) {
  const headers = { Accept: 'application/json' };
  if (method !== 'GET' && method !== 'HEAD' && csrfToken) headers['X-CSRF-Token'] = csrfToken;
  let payload;
  if (body && typeof body.csv === 'string') {
    headers['Content-Type'] = 'text/csv; charset=utf-8';
    payload = body.csv;
  } else if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    payload = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, { method, headers, body: payload, credentials: 'same-origin', signal,
      cache: 'no-store' });
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new ApiError(0, 'door-site cannot be reached; check the connection and try again');
  }
  const text = await res.text();
  let json = null;
  if (text) {
    try {
      json = JSON.parse(text);
    } catch {
      json = null;
    }
  }
  if (!res.ok) {
    const words = json && typeof json.error === 'string' && json.error
      ? json.error
      : STATUS_WORDS[res.status] || `door-site answered ${res.status}`;
    const retry = Number.parseInt(res.headers.get('Retry-After') || '', 10);
    const err = new ApiError(res.status, words, json, Number.isFinite(retry) ? retry : undefined);
    if (res.status === 401 && path !== '/api/login' && onSessionEnded) onSessionEnded(err);
    throw err;
  }
  return json;
}

// A query string of the members of `params` that have a value.
export function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params))
    if (v !== undefined && v !== null && v !== '') q.set(k, String(v));
  const text = q.toString();
  return text ? `?${text}` : '';
}

// One path segment (a unit name, a card ID, an operator's name).
export const seg = encodeURIComponent;
