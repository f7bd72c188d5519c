// Log: the site's access log, newest first, a page of 100 at a time ("Older" follows door-site's
// cursor), filtered by unit, card ID or name, kind and time range (entered and shown in the
// browser's time zone) and a refusal's reason. New events that pass the filters appear at the top as they happen, from
// the live stream. The CSV export takes the same filters.
import { api, query } from './api.js';
import { on } from './stream.js';
import { errorLine, eventText, field, fill, h, kindClass, KINDS, kindText, REASONS, reasonText, timeElement,
  timeZone } from './dom.js';

const PAGE_SIZE = 100;
const MAX_ROWS = 2000; // live rows beyond this drop off the bottom
// A card ID text: 8 hex digits in either case (125 kHz cards are lower case), 14 or 20 upper-case.
const CARD_ID = /^(?:[0-9a-f]{8}|[0-9A-F]{8}|[0-9A-F]{14}|[0-9A-F]{20})$/;

export function mount(container) {
  let filters = {};
  let cursor = null;
  let loadSeq = 0;
  const seen = new Set(); // unit#seq of the rows shown

  const unit = h('select', { name: 'unit', id: 'log-unit' }, h('option', { value: '', text: 'every unit' }));
  const q = h('input', { name: 'q', id: 'log-q', type: 'search', autocomplete: 'off', spellcheck: 'false' });
  const kind = h('select', { name: 'kind', id: 'log-kind' }, h('option', { value: '', text: 'every kind' }),
    KINDS.map((k) => h('option', { value: k, text: kindText(k) })));
  const reason = h('select', { name: 'reason', id: 'log-reason' },
    h('option', { value: '', text: 'any reason' }),
    REASONS.map((r) => h('option', { value: r, text: reasonText(r) })));
  const from = h('input', { name: 'from', id: 'log-from', type: 'datetime-local', step: '1' });
  const to = h('input', { name: 'to', id: 'log-to', type: 'datetime-local', step: '1' });
  const error = errorLine();
  const status = h('p', { class: 'muted', role: 'status', id: 'log-status' });
  const csv = h('a', { href: '/api/events.csv', download: 'access-log.csv', class: 'button-link quiet',
    text: 'Export CSV' });
  const form = h('form', { class: 'filters', novalidate: true, role: 'search', 'aria-label': 'Filter the log' },
    field('Unit', unit), field('Card ID or name', q), field('Kind', kind), field('Refusal reason', reason),
    field(`From (${timeZone})`, from), field(`To (${timeZone})`, to),
    h('div', { class: 'actions' }, h('button', { type: 'submit', text: 'Apply' }),
      h('button', { type: 'reset', class: 'quiet', text: 'Clear' }), csv));
  const tbody = h('tbody');
  const older = h('button', { type: 'button', class: 'quiet', text: 'Older events', hidden: true });
  const table = h('table', { class: 'log' },
    h('caption', { class: 'sr-only', text: 'Access events, newest first' }),
    h('thead', {}, h('tr', {},
      h('th', { scope: 'col', text: `Time (${timeZone})` }), h('th', { scope: 'col', text: 'Unit' }),
      h('th', { scope: 'col', text: 'Event' }), h('th', { scope: 'col', text: 'Card ID' }),
      h('th', { scope: 'col', text: 'Name' }), h('th', { scope: 'col', text: 'Detail' }))),
    tbody);
  container.append(form, error, status, h('div', { class: 'table-wrap' }, table), older);

  // A datetime-local value is the browser's local time; Date reads it so.
  function seconds(input) {
    if (!input.value) return '';
    const ms = new Date(input.value).getTime();
    return Number.isFinite(ms) ? Math.floor(ms / 1000) : '';
  }

  function readFilters() {
    return { unit: unit.value, q: q.value.trim(), kind: kind.value, reason: reason.value, from: seconds(from),
      to: seconds(to) };
  }

  function matches(ev) {
    const f = filters;
    if (f.unit && ev.unit !== f.unit) return false;
    if (f.kind && ev.kind !== f.kind) return false;
    if (f.reason && ev.reason !== f.reason) return false;
    if (f.from !== '' && f.from !== undefined && ev.time < f.from) return false;
    if (f.to !== '' && f.to !== undefined && ev.time > f.to) return false;
    // As door-site filters: a card ID text names that card, anything else is part of a name.
    if (f.q) {
      if (CARD_ID.test(f.q)) {
        if (ev.id !== f.q) return false;
      } else if (!String(ev.name || '').toLowerCase().includes(f.q.toLowerCase())) {
        return false;
      }
    }
    return true;
  }

  function row(ev) {
    const tr = h('tr', {},
      h('td', {}, timeElement(ev.time)),
      h('td', { class: 'unit', text: ev.unit || '' }),
      h('td', {}, h('span', { class: `kind kind-${kindClass(ev.kind)}`, text: eventText(ev) })),
      h('td', { class: 'id', text: ev.id || '' }),
      h('td', { class: 'name', text: ev.name || '' }),
      h('td', { class: 'muted', text: ev.detail || '' }));
    tr.dataset.unit = ev.unit || '';
    tr.dataset.kind = ev.kind || '';
    tr.dataset.reason = ev.reason || '';
    return tr;
  }

  function key(ev) {
    return `${ev.unit}#${ev.seq}#${ev.time}`;
  }

  async function load(append = false) {
    const seq = ++loadSeq;
    if (!append) {
      filters = readFilters();
      cursor = null;
      csv.href = `/api/events.csv${query(filters)}`;
    }
    status.textContent = 'Loading…';
    try {
      const res = await api('GET', `/api/events${query({ ...filters, before: append ? cursor : '', limit: PAGE_SIZE })}`);
      if (seq !== loadSeq) return;
      error.say('');
      const events = Array.isArray(res.events) ? res.events : [];
      if (!append) {
        fill(tbody);
        seen.clear();
      }
      for (const ev of events) {
        const k = key(ev);
        if (seen.has(k)) continue;
        seen.add(k);
        tbody.append(row(ev));
      }
      cursor = res.next || null;
      older.hidden = !cursor;
      status.textContent = tbody.children.length
        ? `${tbody.children.length} event${tbody.children.length === 1 ? '' : 's'} shown${cursor ? '; older ones below' : ''}`
        : 'No event matches.';
    } catch (e) {
      if (seq !== loadSeq) return;
      error.say(`The log could not be loaded: ${e.message}`);
      status.textContent = '';
    }
  }

  async function loadUnits() {
    try {
      const { units } = await api('GET', '/api/units');
      for (const u of (units || []).map((x) => x.unit).sort())
        unit.append(h('option', { value: u, text: u }));
    } catch {
      /* the list of units is a convenience; the log's own error says more */
    }
  }

  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    if (from.value && to.value && seconds(from) > seconds(to)) {
      error.say('The start of the range is after its end.');
      from.focus();
      return;
    }
    load();
  });
  form.addEventListener('reset', () => setTimeout(load, 0));
  older.addEventListener('click', () => load(true));

  const offs = [
    on('access', (ev) => {
      if (!ev || !matches(ev)) return;
      const k = key(ev);
      if (seen.has(k)) return;
      seen.add(k);
      const tr = row(ev);
      tr.classList.add('fresh');
      tbody.prepend(tr);
      const placeholder = tbody.querySelector('tr.none');
      if (placeholder) placeholder.remove();
      while (tbody.children.length > MAX_ROWS) tbody.lastElementChild.remove();
      status.textContent = `${tbody.children.length} event${tbody.children.length === 1 ? '' : 's'} shown${cursor ? '; older ones below' : ''}`;
    }),
    on('reopen', () => load()),
  ];
  loadUnits();
  load();
  return () => offs.forEach((off) => off());
}
