// The live stream of door-site (server-sent events on /api/stream): `access` messages (one access
// event each) and `unit` messages (a unit's status). The pages subscribe with on() and get the
// parsed message. Where the browser has shared workers, every tab of the console shares one
// stream (stream-worker.js: a stream per tab would take one of the browser's few connections to
// door-site each); elsewhere each tab opens its own. The browser reconnects by itself after a
// cut; listeners of 'reopen' then reload what they show, since messages sent during the cut are
// not sent again.

const listeners = { access: new Set(), unit: new Set(), reopen: new Set(), state: new Set() };
let state = 'closed';
let onClosed = null;
let following = false;
let port = null; // the shared worker's, when there is one
let source = null; // this tab's own stream, when there is no shared worker

function setState(next) {
  state = next;
  for (const fn of listeners.state) fn(state);
}

function emit(type, data) {
  for (const fn of listeners[type]) {
    try {
      fn(data);
    } catch (e) {
      console.error(e);
    }
  }
}

function message(type, text) {
  if (!following) return;
  let data = null;
  try {
    data = JSON.parse(text);
  } catch {
    return;
  }
  if (data && typeof data === 'object') emit(type, data);
}

function closed() {
  if (following && onClosed) onClosed();
}

function sharedPort() {
  if (port || typeof SharedWorker === 'undefined') return port;
  try {
    const worker = new SharedWorker('/stream-worker.js', { name: 'door-site stream' });
    port = worker.port;
  } catch {
    return null;
  }
  port.addEventListener('message', (ev) => {
    const m = ev.data || {};
    if (!following) return;
    if (m.type === 'state') setState(m.state);
    else if (m.type === 'reopen') emit('reopen', null);
    else if (m.type === 'closed') closed();
    else if (m.type === 'access' || m.type === 'unit') message(m.type, m.data);
  });
  port.start();
  window.addEventListener('pagehide', () => port.postMessage('leave'));
  return port;
}

function ownStream() {
  if (source) source.close();
  let everOpen = false;
  const mine = new EventSource('/api/stream');
  source = mine;
  setState('connecting');
  mine.addEventListener('open', () => {
    const reopened = everOpen;
    everOpen = true;
    setState('open');
    if (reopened) emit('reopen', null);
  });
  mine.addEventListener('error', () => {
    if (source !== mine) return;
    if (mine.readyState === EventSource.CLOSED) {
      source = null;
      setState('closed');
      closed();
    } else {
      setState('connecting');
    }
  });
  for (const type of ['access', 'unit']) mine.addEventListener(type, (ev) => message(type, ev.data));
}

// Follows the stream. `fresh`: a new login, so the stream is opened anew with its session.
// `whenClosed` runs when door-site refuses the stream (e.g. an ended session).
export function openStream(whenClosed, fresh = false) {
  onClosed = whenClosed;
  following = true;
  const p = sharedPort();
  if (p) p.postMessage(fresh ? 'restart' : 'open');
  else ownStream();
}

// Stops following it (this tab only: the others keep the shared stream).
export function closeStream() {
  following = false;
  if (source) source.close();
  source = null;
  setState('closed');
}

// Subscribes `fn` to `type` ('access', 'unit', 'reopen', 'state'). Result: the unsubscribe call.
export function on(type, fn) {
  listeners[type].add(fn);
  if (type === 'state') fn(state);
  return () => listeners[type].delete(fn);
}
