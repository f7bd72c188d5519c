// Audit (admins): every change and every remote open, newest first, with the operator who made
// it; "Older" follows door-site's cursor.
import { api, query } from './api.js';
import { errorLine, h, timeElement, timeZone } from './dom.js';

const PAGE_SIZE = 100;

export function mount(container) {
  let cursor = null;
  let seq = 0;
  const error = errorLine();
  const status = h('p', { class: 'muted', role: 'status' });
  const tbody = h('tbody');
  const older = h('button', { type: 'button', class: 'quiet', text: 'Older entries', hidden: true });
  container.append(error, status, h('div', { class: 'table-wrap' }, h('table', { class: 'audit' },
    h('caption', { class: 'sr-only', text: 'Audit log, newest first' }),
    h('thead', {}, h('tr', {}, h('th', { scope: 'col', text: `Time (${timeZone})` }),
      h('th', { scope: 'col', text: 'Who' }), h('th', { scope: 'col', text: 'What' }))),
    tbody)), older);

  async function load() {
    const mine = ++seq;
    try {
      const res = await api('GET', `/api/audit${query({ before: cursor, limit: PAGE_SIZE })}`);
      if (mine !== seq) return;
      error.say('');
      for (const a of Array.isArray(res.audit) ? res.audit : [])
        tbody.append(h('tr', {}, h('td', {}, timeElement(a.at)), h('td', { class: 'who', text: a.who || '' }),
          h('td', { class: 'what', text: a.what || '' })));
      cursor = res.next || null;
      older.hidden = !cursor;
      status.textContent = tbody.children.length ? '' : 'Nothing has been audited yet.';
    } catch (e) {
      if (mine === seq) error.say(`The audit log could not be loaded: ${e.message}`);
    }
  }
  older.addEventListener('click', load);
  load();
  return () => { seq += 1; };
}
