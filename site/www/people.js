// People: the site's users, searched as one types (door-site searches; the page asks for one page
// of 50 at a time, drops answers to older searches and never holds the whole list), with their
// secured mark; admins add, edit and remove them, and import or export the list as CSV. Above
// them the pending enrolments that units asked for, which admins approve or reject.
import { api, query, seg } from './api.js';
import { confirmDialog, errorLine, field, fill, formatCount, formDialog, h, timeElement } from './dom.js';

const PAGE_SIZE = 50;
const SEARCH_DELAY_MS = 150;

export function mount(container, ctx) {
  let offset = 0;
  let total = 0;
  let searchSeq = 0;
  let inFlight = null;
  let timer = null;

  // ---- pending enrolments
  const pendingError = errorLine();
  const pendingList = h('ul', { class: 'pending-list' });
  const pendingSection = h('section', { class: 'pending', 'aria-labelledby': 'pending-title' },
    h('h2', { id: 'pending-title' }, 'Pending enrolments ',
      h('span', { class: 'count', id: 'pending-count', text: '0' })),
    pendingError, pendingList);

  async function loadPending() {
    try {
      const { pending } = await api('GET', '/api/pending');
      pendingError.say('');
      fill(pendingList);
      const items = Array.isArray(pending) ? pending : [];
      const count = pendingSection.querySelector('#pending-count');
      fill(count, String(items.length));
      count.hidden = items.length === 0;
      if (items.length === 0)
        pendingList.append(h('li', { class: 'muted', text: 'No enrolment is waiting.' }));
      for (const p of items) pendingList.append(pendingItem(p));
    } catch (e) {
      pendingError.say(`The pending enrolments could not be loaded: ${e.message}`);
    }
  }

  function pendingItem(p) {
    const li = h('li', { class: 'pending-item' });
    li.dataset.id = p.id;
    const itemError = errorLine();
    li.append(h('div', {},
      h('strong', { class: 'id', text: p.id }), ' ', h('span', { class: 'name', text: p.name || '' }),
      p.secured ? h('span', { class: 'tag secured', text: 'secured' }) : null,
      h('div', { class: 'muted' }, p.request === 'remove' ? 'removal asked at ' : 'enrolment asked at ',
        h('span', { text: p.unit || '?' }), p.proof ? ' (the card proved its key)' : '', ', ',
        timeElement(p.received_at, true))));
    if (ctx.admin) {
      const act = (verb) => async () => {
        itemError.say('');
        for (const b of li.querySelectorAll('button')) b.disabled = true;
        try {
          await api('POST', `/api/pending/${seg(p.id)}/${verb}`);
          await Promise.all([loadPending(), search()]);
          ctx.refreshPending();
        } catch (e) {
          itemError.say(`Not ${verb === 'approve' ? 'approved' : 'rejected'}: ${e.message}`);
          for (const b of li.querySelectorAll('button')) b.disabled = false;
        }
      };
      const approve = h('button', { type: 'button', text: 'Approve', onclick: act('approve') });
      approve.setAttribute('aria-label', `Approve ${p.id}`);
      const reject = h('button', { type: 'button', class: 'quiet', text: 'Reject', onclick: act('reject') });
      reject.setAttribute('aria-label', `Reject ${p.id}`);
      li.append(h('div', { class: 'actions' }, approve, reject));
    }
    li.append(itemError);
    return li;
  }

  // ---- search and the table
  const searchInput = h('input', { type: 'search', id: 'people-search', autocomplete: 'off',
    spellcheck: 'false', placeholder: 'card ID or name' });
  const status = h('p', { class: 'muted', role: 'status', id: 'people-status' });
  const listError = errorLine();
  const tbody = h('tbody');
  const prev = h('button', { type: 'button', class: 'quiet', text: 'Previous page', disabled: true });
  const next = h('button', { type: 'button', class: 'quiet', text: 'Next page', disabled: true });
  const table = h('table', { class: 'people' },
    h('caption', { class: 'sr-only', text: 'Users' }),
    h('thead', {}, h('tr', {},
      h('th', { scope: 'col', text: 'Card ID' }), h('th', { scope: 'col', text: 'Name' }),
      h('th', { scope: 'col', text: 'Secured' }), h('th', { scope: 'col', text: 'Changed' }),
      ctx.admin ? h('th', { scope: 'col', text: 'Actions' }) : null)),
    tbody);

  async function search() {
    const seq = ++searchSeq;
    if (inFlight) inFlight.abort();
    inFlight = new AbortController();
    const q = searchInput.value.trim();
    status.textContent = 'Searching…';
    try {
      const res = await api('GET', `/api/users${query({ q, offset, limit: PAGE_SIZE })}`,
        undefined, { signal: inFlight.signal });
      if (seq !== searchSeq) return;
      listError.say('');
      total = Number(res.total) || 0;
      const users = Array.isArray(res.users) ? res.users : [];
      fill(tbody, users.map(userRow));
      if (users.length === 0)
        tbody.append(h('tr', {}, h('td', { colspan: ctx.admin ? 5 : 4, class: 'muted',
          text: q ? 'No user matches.' : 'No users yet.' })));
      status.textContent = users.length
        ? `${formatCount(offset + 1)}–${formatCount(offset + users.length)} of ${formatCount(total)}`
        : '';
      prev.disabled = offset === 0;
      next.disabled = offset + users.length >= total;
    } catch (e) {
      if (e.name === 'AbortError' || seq !== searchSeq) return;
      listError.say(`The users could not be loaded: ${e.message}`);
      status.textContent = '';
    }
  }

  function userRow(u) {
    const tr = h('tr', {},
      h('td', { class: 'id', text: u.id }),
      h('td', { class: 'name', text: u.name || '' }),
      h('td', {}, u.secured ? h('span', { class: 'tag secured', text: 'secured' }) : h('span', { class: 'muted', text: 'no' })),
      h('td', { class: 'muted' }, timeElement(u.changed_at, true), u.changed_by ? ` by ${u.changed_by}` : ''));
    tr.dataset.id = u.id;
    if (ctx.admin) {
      const rowError = errorLine();
      const edit = h('button', { type: 'button', class: 'quiet', text: 'Edit', onclick: () => editUser(u) });
      edit.setAttribute('aria-label', `Edit ${u.id}`);
      const remove = h('button', { type: 'button', class: 'quiet danger-text', text: 'Remove' });
      remove.setAttribute('aria-label', `Remove ${u.id}`);
      remove.addEventListener('click', async () => {
        rowError.say('');
        const label = u.name ? `${u.name} (${u.id})` : u.id;
        if (!await confirmDialog(`Remove ${u.id}?`,
          `${label} will no longer open any door once the units have the change.`, 'Remove')) {
          remove.focus();
          return;
        }
        try {
          await api('DELETE', `/api/users/${seg(u.id)}`);
          await search();
        } catch (e) {
          rowError.say(`Not removed: ${e.message}`);
        }
      });
      tr.append(h('td', { class: 'actions' }, edit, remove, rowError));
    }
    return tr;
  }

  async function editUser(u) {
    const name = h('input', { name: 'name', value: u.name || '', maxlength: '31', autocomplete: 'off' });
    const secured = h('input', { type: 'checkbox', name: 'secured', checked: !!u.secured });
    const saved = await formDialog(`Edit ${u.id}`,
      h('div', {}, field('Name', name), field('Secured card (must prove its key at the door)', secured)),
      'Save', () => api('PUT', `/api/users/${seg(u.id)}`, { name: name.value.trim(), secured: secured.checked }));
    if (saved) await search();
  }

  searchInput.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(() => {
      offset = 0;
      search();
    }, SEARCH_DELAY_MS);
  });
  prev.addEventListener('click', () => {
    offset = Math.max(0, offset - PAGE_SIZE);
    search();
  });
  next.addEventListener('click', () => {
    if (offset + PAGE_SIZE < total) offset += PAGE_SIZE;
    search();
  });

  // ---- adding and CSV (admins)
  let adminTools = null;
  if (ctx.admin) {
    const addError = errorLine();
    const addNote = h('p', { class: 'note', role: 'status' });
    const id = h('input', { name: 'id', id: 'add-id', autocomplete: 'off', spellcheck: 'false',
      autocapitalize: 'characters', required: true });
    const name = h('input', { name: 'name', id: 'add-name', autocomplete: 'off', maxlength: '31' });
    const secured = h('input', { type: 'checkbox', name: 'secured', id: 'add-secured' });
    const form = h('form', { class: 'add-user', novalidate: true, 'aria-labelledby': 'add-title' },
      h('h2', { id: 'add-title', text: 'Add a user' }),
      h('div', { class: 'row' },
        field('Card ID', id, '8 hex digits (125 kHz: lower case), or 8, 14 or 20 upper-case ones'),
        field('Name', name)),
      field('Secured card (must prove its key at the door)', secured),
      addError, addNote,
      h('button', { type: 'submit', text: 'Add user' }));
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      addError.say('');
      addNote.textContent = '';
      const idText = id.value.trim();
      if (!idText) {
        addError.say('Enter the card ID.');
        id.focus();
        return;
      }
      try {
        const res = await api('POST', '/api/users', { id: idText, name: name.value.trim(), secured: secured.checked });
        addNote.textContent = `Added ${res?.user?.id || idText}.`;
        form.reset();
        id.focus();
        await search();
      } catch (e) {
        addError.say(`Not added: ${e.message}`);
      }
    });

    const csvError = errorLine();
    const csvNote = h('p', { class: 'note', role: 'status' });
    const file = h('input', { type: 'file', accept: '.csv,text/csv', id: 'csv-file' });
    const importButton = h('button', { type: 'button', class: 'quiet', id: 'csv-import', text: 'Import CSV' });
    importButton.addEventListener('click', async () => {
      csvError.say('');
      csvNote.textContent = '';
      const f = file.files && file.files[0];
      if (!f) {
        csvError.say('Choose a CSV file first (columns id,name,secured).');
        return;
      }
      try {
        const res = await api('POST', '/api/users.csv', { csv: await f.text() });
        csvNote.textContent = `Imported: ${res.added} added, ${res.updated} updated.`;
        await search();
      } catch (e) {
        // door-site's words name the line and say that nothing was written.
        const words = /^nothing imported/i.test(e.message) ? e.message : `nothing imported: ${e.message}`;
        csvError.say(words.charAt(0).toUpperCase() + words.slice(1));
      }
    });
    adminTools = h('div', { class: 'admin-tools' }, form,
      h('section', { class: 'csv', 'aria-labelledby': 'csv-title' },
        h('h2', { id: 'csv-title', text: 'CSV' }),
        h('p', {}, h('a', { href: '/api/users.csv', download: 'users.csv', text: 'Export all users as CSV' })),
        field('CSV file to import', file, 'columns id,name,secured; every line checked before anything is written'),
        importButton, csvError, csvNote));
  }

  container.append(pendingSection, adminTools,
    h('section', { class: 'users', 'aria-labelledby': 'users-title' },
      h('h2', { id: 'users-title', text: 'Users' }),
      field('Search by card ID or name', searchInput),
      status, listError,
      h('div', { class: 'table-wrap' }, table),
      h('div', { class: 'pager' }, prev, next)));

  loadPending();
  search();
  return () => {
    clearTimeout(timer);
    if (inFlight) inFlight.abort();
  };
}
