// The live stream of door-site (server-sent events on /api/stream): `access` messages (one access
// event each) and `unit` messages (a unit's status). One EventSource for the whole console; the
// pages subscribe with on() and get the parsed message. The browser reconnects by itself after a
// cut; listeners of 'reopen' then reload what they show, since messages sent during the cut are
// not sent again.

const listeners = { access: new Set(), unit: new Set(), reopen: new Set(), state: new Set() };
let source = null;
let everOpen = false;
let state = 'closed';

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

function parsed(ev) {
  try {
    return JSON.parse(ev.data);
  } catch {
    return null;
  }
}

// Opens the stream (once per login). `onClosed` runs when the browser gives up on it (door-site
// refused it, e.g. an ended session).
export function openStream(onClosed) {
  closeStream();
  everOpen = false;
  source = new EventSource('/api/stream');
  setState('connecting');
  source.addEventListener('open', () => {
    const reopened = everOpen;
    everOpen = true;
    setState('open');
    if (reopened) emit('reopen', null);
  });
  source.addEventListener('error', () => {
    if (!source) return;
    if (source.readyState === EventSource.CLOSED) {
      setState('closed');
      if (onClosed) onClosed();
    } else {
      setState('connecting');
    }
  });
  for (const type of ['access', 'unit']) {
    source.addEventListener(type, (ev) => {
      const data = parsed(ev);
      if (data && typeof data === 'object') emit(type, data);
    });
  }
}

export function closeStream() {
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
