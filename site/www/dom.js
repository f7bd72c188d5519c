// The console's small DOM toolkit. Every text that comes from door-site (a name, an ID, a unit, a
// message) goes into the page as text: through h()'s children or textContent, never as markup.
// Nothing here sets innerHTML, so a user named "<img src=x onerror=...>" shows as those
// characters.

// Makes the element `tag` with `props` and `children`.
// props: `class`, `text` (its textContent), `on<event>` (a listener), a property the element has
// given a non-string value (checked, disabled, value...), any other as an attribute; null,
// undefined and false are left out. children: nodes or strings (strings become text nodes),
// arrays of them, null or false (left out).
export function h(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  setProps(e, props);
  append(e, children);
  return e;
}

const SVG_NS = 'http://www.w3.org/2000/svg';

// As h() for an SVG element (attributes only; `text` and `class` as in h()).
export function s(tag, attrs = {}, ...children) {
  const e = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'text') e.textContent = v;
    else e.setAttribute(k, String(v));
  }
  append(e, children);
  return e;
}

function setProps(e, props) {
  for (const [k, v] of Object.entries(props)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k.startsWith('on') && typeof v === 'function') e.addEventListener(k.slice(2), v);
    else if (typeof v !== 'string' && k in e) e[k] = v;
    else e.setAttribute(k, v === true ? '' : String(v));
  }
}

function append(e, children) {
  for (const c of children.flat(Infinity)) {
    if (c === null || c === undefined || c === false) continue;
    e.append(c instanceof Node ? c : String(c));
  }
}

// Replaces the children of `e` with `children` (as h() takes them).
export function fill(e, ...children) {
  e.replaceChildren();
  append(e, children);
  return e;
}

// A labelled form field: the label, the control and, when given, a hint tied to it.
let fieldCount = 0;
export function field(labelText, control, hint) {
  if (!control.id) control.id = `f${++fieldCount}`;
  const parts = [h('label', { for: control.id, text: labelText }), control];
  if (hint) {
    const hintId = `${control.id}-hint`;
    control.setAttribute('aria-describedby', hintId);
    parts.push(h('small', { id: hintId, class: 'hint', text: hint }));
  }
  return h('div', { class: control.type === 'checkbox' ? 'field check' : 'field' }, parts);
}

// An error line that screen readers announce when its text changes; say(text) shows it, say('')
// clears it.
export function errorLine() {
  const p = h('p', { class: 'error', role: 'alert' });
  p.say = (text) => { p.textContent = text || ''; };
  return p;
}

// A modal question with its buttons: resolves true when the operator confirms, false when he
// cancels (the Cancel button, Escape). Focus starts on Cancel, so Enter alone never confirms an
// irreversible action.
export function confirmDialog(title, message, confirmText) {
  return new Promise((resolve) => {
    const cancel = h('button', { type: 'button', class: 'quiet', text: 'Cancel' });
    const ok = h('button', { type: 'button', class: 'danger', text: confirmText });
    const heading = h('h2', { text: title });
    const dialog = h('dialog', { class: 'confirm', 'aria-modal': 'true' },
      heading, h('p', { text: message }), h('div', { class: 'actions' }, cancel, ok));
    let answered = false;
    const done = (answer) => {
      if (answered) return;
      answered = true;
      dialog.close();
      dialog.remove();
      resolve(answer);
    };
    cancel.addEventListener('click', () => done(false));
    ok.addEventListener('click', () => done(true));
    dialog.addEventListener('close', () => done(false));
    document.body.append(dialog);
    dialog.showModal();
    cancel.focus();
  });
}

// A modal form: `body` holds the fields; `submit(form)` runs on submission and returns a promise;
// a rejection's message is shown in the dialog, which stays open. Resolves true once submit
// succeeded, false when cancelled.
export function formDialog(title, body, submitText, submit) {
  return new Promise((resolve) => {
    const error = errorLine();
    const cancel = h('button', { type: 'button', class: 'quiet', text: 'Cancel' });
    const ok = h('button', { type: 'submit', text: submitText });
    const form = h('form', { novalidate: true }, h('h2', { text: title }), body, error,
      h('div', { class: 'actions' }, cancel, ok));
    const dialog = h('dialog', { 'aria-modal': 'true' }, form);
    let finished = false;
    const done = (answer) => {
      if (finished) return;
      finished = true;
      dialog.close();
      dialog.remove();
      resolve(answer);
    };
    cancel.addEventListener('click', () => done(false));
    dialog.addEventListener('close', () => done(false));
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      error.say('');
      ok.disabled = true;
      try {
        await submit(form);
        done(true);
      } catch (e) {
        error.say(e.message);
      } finally {
        ok.disabled = false;
      }
    });
    document.body.append(dialog);
    dialog.showModal();
    const first = form.querySelector('input:not([type=hidden]), select');
    if (first) first.focus();
  });
}

// Times are Unix seconds from door-site, shown in the browser's own time zone.
const dateTime = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'medium' });
const timeOnly = new Intl.DateTimeFormat(undefined, { timeStyle: 'medium' });
export const timeZone = Intl.DateTimeFormat().resolvedOptions().timeZone;

export function formatTime(unixSeconds) {
  if (typeof unixSeconds !== 'number' || !Number.isFinite(unixSeconds)) return '';
  return dateTime.format(new Date(unixSeconds * 1000));
}

// Today's times without their date.
export function formatShortTime(unixSeconds) {
  if (typeof unixSeconds !== 'number' || !Number.isFinite(unixSeconds)) return '';
  const d = new Date(unixSeconds * 1000);
  const now = new Date();
  return d.toDateString() === now.toDateString() ? timeOnly.format(d) : dateTime.format(d);
}

// A time element for `unixSeconds`: the local text, the instant in ISO form for machines.
export function timeElement(unixSeconds, short = false) {
  const text = short ? formatShortTime(unixSeconds) : formatTime(unixSeconds);
  const t = h('time', { text });
  if (typeof unixSeconds === 'number') t.dateTime = new Date(unixSeconds * 1000).toISOString();
  return t;
}

const numbers = new Intl.NumberFormat();
export function formatCount(n) {
  return numbers.format(n);
}

// What an access event's kind means to an operator.
const KIND_WORDS = {
  granted: 'entry granted',
  refused: 'refused',
  proof_failed: 'card failed its proof',
  open: 'opened',
  forced: 'door forced open',
  held: 'door held open',
  closed: 'door closed',
};
export function kindText(kind) {
  return KIND_WORDS[kind] || String(kind ?? '');
}
export const KINDS = Object.keys(KIND_WORDS);

// Why a unit refused a card, in words (a reason door-site does not know shows as it came).
const REASON_WORDS = {
  unknown: 'not enrolled',
  expired: 'its validity has ended',
  not_yet_valid: 'not valid yet',
  outside_schedule: 'outside its schedule',
  proof_failed: 'the card failed its proof',
  database_error: "the unit's database failed",
  clock_not_set: "the unit's clock is not set",
};
export function reasonText(reason) {
  return REASON_WORDS[reason] || String(reason ?? '');
}
export const REASONS = Object.keys(REASON_WORDS);

// An event's kind in words, with a refusal's reason: "refused: outside its schedule".
export function eventText(ev) {
  const kind = kindText(ev.kind);
  return ev.reason && ev.reason !== ev.kind ? `${kind}: ${reasonText(ev.reason)}` : kind;
}

// A kind as part of a class name: letters, digits, '_' and '-' only.
export function kindClass(kind) {
  return String(kind ?? '').replace(/[^A-Za-z0-9_-]/g, '') || 'other';
}

// Who an event was about: the name and the card ID, or whatever part is known.
export function whoText(ev) {
  if (ev.name && ev.id) return `${ev.name} (${ev.id})`;
  return ev.name || ev.id || ev.detail || ev.reason || '';
}
