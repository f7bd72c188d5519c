// The console's start: the session (door-site's cookie, asked for at load), the login form, the
// page router (#/doors, #/people, ...), the live stream's indicator and the pending enrolments'
// badge. Each page is a module with mount(container, ctx), which returns its clean-up.
// Nothing here asks door-site anything by itself on a timer: a console left alone makes no
// requests, so door-site's idle time-out ends its session (the stream does not count).
import { api, setCsrf, whenSessionEnds } from './api.js';
import { openStream, closeStream, on } from './stream.js';
import { fill, h } from './dom.js';
import * as doors from './doors.js';
import * as people from './people.js';
import * as log from './log.js';
import * as chart from './chart.js';
import * as audit from './audit.js';
import * as operators from './operators.js';

const PAGES = {
  doors: { module: doors, title: 'Doors' },
  people: { module: people, title: 'People' },
  log: { module: log, title: 'Log' },
  chart: { module: chart, title: 'Entries per hour' },
  audit: { module: audit, title: 'Audit', admin: true },
  operators: { module: operators, title: 'Operators', admin: true },
};

const $ = (id) => document.getElementById(id);
let operator = null;
let unmount = null;
let streamRetry = null;

const ctx = {
  get operator() { return operator; },
  get admin() { return operator?.role === 'admin'; },
  // Pages call this after they changed the pending list.
  refreshPending,
};

function showLogin(message) {
  operator = null;
  setCsrf(null);
  closeStream();
  if (unmount) unmount();
  unmount = null;
  clearTimeout(streamRetry);
  fill($('page'));
  $('nav').hidden = true;
  $('who').hidden = true;
  $('login').hidden = false;
  $('login-error').textContent = message || '';
  document.title = 'Log in · door-site';
  $('login-name').focus();
}

// `fresh`: just logged in (the live stream is opened anew, with this session).
function startSession(session, fresh = false) {
  operator = session.operator;
  setCsrf(session.csrf);
  $('login').hidden = true;
  $('login-form').reset();
  $('nav').hidden = false;
  $('who').hidden = false;
  $('operator-name').textContent = `${operator.name} (${operator.role})`;
  for (const a of document.querySelectorAll('#nav a[data-admin]')) a.hidden = !ctx.admin;
  openStream(checkSession, fresh);
  route();
}

// The stream was refused: find out whether the session ended (api() then shows the login);
// while it lasts, the stream is asked for again a little later.
async function checkSession() {
  try {
    await api('GET', '/api/session');
    clearTimeout(streamRetry);
    streamRetry = setTimeout(() => { if (operator) openStream(checkSession); }, 5000);
  } catch {
    /* a 401 is handled by whenSessionEnds */
  }
}

async function refreshPending() {
  const badge = $('pending-badge');
  if (!operator) return;
  try {
    const { pending } = await api('GET', '/api/pending');
    const n = Array.isArray(pending) ? pending.length : 0;
    badge.textContent = String(n);
    badge.hidden = n === 0;
    badge.setAttribute('aria-label', `${n} pending enrolment${n === 1 ? '' : 's'}`);
  } catch {
    badge.hidden = true;
  }
}

function route() {
  if (!operator) return;
  let name = (location.hash.match(/^#\/([a-z]+)/) || [])[1];
  if (!PAGES[name] || (PAGES[name].admin && !ctx.admin)) {
    name = 'doors';
    if (location.hash !== '#/doors') {
      history.replaceState(null, '', '#/doors');
    }
  }
  const page = PAGES[name];
  refreshPending();
  if (unmount) unmount();
  unmount = null;
  for (const a of document.querySelectorAll('#nav a')) {
    if (a.dataset.page === name) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  const container = $('page');
  const heading = h('h1', { text: page.title, tabindex: '-1' });
  fill(container, heading);
  document.title = `${page.title} · door-site`;
  container.dataset.page = name;
  unmount = page.module.mount(container, ctx) || null;
  heading.focus({ preventScroll: true });
}

$('login-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const form = ev.currentTarget;
  const button = form.querySelector('button[type=submit]');
  const error = $('login-error');
  const name = form.elements.name.value.trim();
  const password = form.elements.password.value;
  if (!name || !password) {
    error.textContent = 'Enter your name and password.';
    return;
  }
  error.textContent = '';
  button.disabled = true;
  try {
    const session = await api('POST', '/api/login', { name, password });
    startSession(session, true);
  } catch (e) {
    error.textContent = e.status === 429 && e.retryAfterS
      ? `${e.message} (try again in ${e.retryAfterS} s)`
      : e.message;
    form.elements.password.select();
  } finally {
    button.disabled = false;
  }
});

$('logout').addEventListener('click', async () => {
  try {
    await api('POST', '/api/logout');
  } catch {
    /* the session is left behind either way */
  }
  showLogin('You have logged out.');
});

on('state', (state) => {
  const live = $('live');
  live.dataset.state = state;
  live.textContent = state === 'open' ? 'Live' : state === 'connecting' ? 'Live: reconnecting' : 'Live: off';
});

whenSessionEnds(() => {
  if (operator) showLogin('Your session has ended; log in again.');
});

window.addEventListener('hashchange', route);
// The link of the page shown starts that page afresh (its filters and search cleared).
$('nav').addEventListener('click', (ev) => {
  const a = ev.target.closest('a[data-page]');
  if (a && a.getAttribute('href') === location.hash) {
    ev.preventDefault();
    route();
  }
});

async function start() {
  try {
    startSession(await api('GET', '/api/session'));
  } catch (e) {
    showLogin(e.status === 401 ? '' : e.message);
  }
}
start();
