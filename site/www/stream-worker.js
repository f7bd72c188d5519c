// One live stream for every console tab of this browser (a shared worker). A browser keeps at
// most six connections to one HTTP/1.1 server and the stream holds one for as long as it is
// open: with a stream per tab, a sixth tab would leave no connection for any request of any
// tab. The worker opens door-site's /api/stream once and hands each message to every tab.
//
// From a tab: 'open' (follow the stream, opened when it is not), 'restart' (a new login: a new
// stream, with the new session's cookie). To the tabs: {type: 'state', state} (connecting,
// open, closed), {type: 'reopen'} (the stream came back after a cut: messages may be missing),
// {type: 'closed'} (door-site refused the stream: the session may have ended), and
// {type: 'access' | 'unit', data} (the message's JSON text).
const ports = new Set();
let source = null;
let state = 'closed';
let everOpen = false;

function post(message) {
  for (const port of ports) port.postMessage(message);
}

function setState(next) {
  state = next;
  post({ type: 'state', state });
}

function open() {
  if (source) source.close();
  everOpen = false;
  source = new EventSource('/api/stream');
  const mine = source;
  setState('connecting');
  mine.addEventListener('open', () => {
    const reopened = everOpen;
    everOpen = true;
    setState('open');
    if (reopened) post({ type: 'reopen' });
  });
  mine.addEventListener('error', () => {
    if (source !== mine) return;
    if (mine.readyState === EventSource.CLOSED) {
      source = null;
      setState('closed');
      post({ type: 'closed' });
    } else {
      setState('connecting');
    }
  });
  for (const type of ['access', 'unit'])
    mine.addEventListener(type, (ev) => post({ type, data: ev.data }));
}

self.addEventListener('connect', (ev) => {
  const port = ev.ports[0];
  ports.add(port);
  port.addEventListener('message', (m) => {
    if (m.data === 'open') {
      if (source) port.postMessage({ type: 'state', state });
      else open();
    } else if (m.data === 'restart') {
      open();
    } else if (m.data === 'leave') {
      ports.delete(port);
    }
  });
  port.start();
});
