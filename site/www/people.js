// People: the site's users, searched as one types (door-site searches; the page asks for one page
// of 50 at a time, drops answers to older searches and never holds the whole list), with their
// secured mark; admins add, edit and remove them, and import or export the list as CSV. Above
// them the pending enrolments that units asked for, which admins approve or reject. A user's rules
// (valid from, valid until, a schedule) show in its row in the browser's time zone and are set in
// the add form and the edit dialog; the site's schedules are listed below the users, set and
// removed by admins.
import { api, query, seg } from './api.js';
import { confirmDialog, errorLine, field, fill, formatCount, formDialog, h, timeElement, timeZone } from './dom.js';

// A datetime-local value is the browser's local time; Date reads it so. Result Unix seconds, or
// null for an empty input; NaN for one the browser could not read.
function inputSeconds(input) {
  if (!input.value) return null;
  const ms = new Date(input.value).getTime();
  return Number.isFinite(ms) ? Math.floor(ms / 1000) : NaN;
}

// Unix seconds as a datetime-local value in the browser's time zone ('' for none).
function inputValue(unixSeconds) {
  if (typeof unixSeconds !== 'number') return '';
  const d = new Date(unixSeconds * 1000);
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:` +
    `${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

// The rule fields of the add form and the edit dialog for user `u` ({} for a new one), with the
// site's `schedules`. values() is the rules as the API takes them (null clears), or throws an
// Error in words.
function ruleFields(u, schedules, idPrefix) {
  const from = h('input', { type: 'datetime-local', step: '1', name: 'valid_from', id: `${idPrefix}-valid-from`,
    value: inputValue(u.valid_from) });
  const until = h('input', { type: 'datetime-local', step: '1', name: 'valid_until', id: `${idPrefix}-valid-until`,
    value: inputValue(u.valid_until) });
  const schedule = h('select', { name: 'schedule', id: `${idPrefix}-schedule` },
    h('option', { value: '', text: 'none: any time' }));
  const names = schedules.map((x) => x.name);
  // A schedule the list does not hold (removed meanwhile) stays selectable as the user has it.
  if (u.schedule && !names.includes(u.schedule)) names.push(u.schedule);
  for (const name of names) schedule.append(h('option', { value: name, text: name, selected: name === u.schedule }));
  const element = h('fieldset', { class: 'rules' }, h('legend', { text: 'When the card opens (empty: always)' }),
    h('div', { class: 'row' },
      field(`Valid from (${timeZone})`, from), field(`Valid until (${timeZone})`, until), field('Schedule', schedule)));
  function values() {
    const validFrom = inputSeconds(from);
    const validUntil = inputSeconds(until);
    if (Number.isNaN(validFrom)) throw new Error('The start of validity is not a date and time.');
    if (Number.isNaN(validUntil)) throw new Error('The end of validity is not a date and time.');
    return { valid_from: validFrom, valid_until: validUntil, schedule: schedule.value || null };
  }
  return { element, values, reset() { from.value = ''; until.value = ''; schedule.value = ''; } };
}

// A user's rules in words, times in the browser's zone.
function rulesCell(u) {
  const parts = [];
  if (typeof u.valid_from === 'number') parts.push(h('span', { class: 'rule' }, 'from ', timeElement(u.valid_from)));
  if (typeof u.valid_until === 'number') parts.push(h('span', { class: 'rule' }, 'until ', timeElement(u.valid_until)));
  if (u.schedule) parts.push(h('span', { class: 'rule' }, 'schedule ', h('strong', { class: 'schedule', text: u.schedule })));
  return parts.length ? parts : h('span', { class: 'muted', text: 'always' });
}

const PAGE_SIZE = 50;
const SEARCH_DELAY_MS = 150;

export function mount(container, ctx) {
  let offset = 0;
  let total = 0;
  let searchSeq = 0;
  let inFlight = null;
  let timer = null;
  let schedules = []; // the site's, as last loaded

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
      h('th', { scope: 'col', text: 'Secured' }), h('th', { scope: 'col', text: 'Rules' }),
      h('th', { scope: 'col', text: 'Changed' }),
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
        tbody.append(h('tr', {}, h('td', { colspan: ctx.admin ? 6 : 5, class: 'muted',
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
      h('td', { class: 'rules' }, rulesCell(u)),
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
    await loadSchedules();
    const rules = ruleFields(u, schedules, 'edit');
    const saved = await formDialog(`Edit ${u.id}`,
      h('div', {}, field('Name', name), field('Secured card (must prove its key at the door)', secured), rules.element),
      'Save', () => api('PUT', `/api/users/${seg(u.id)}`,
        { name: name.value.trim(), secured: secured.checked, ...rules.values() }));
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

  // ---- the site's schedules: everyone sees them, admins set and remove them
  const scheduleError = errorLine();
  const scheduleList = h('tbody');
  const scheduleTable = h('table', { class: 'schedules' },
    h('caption', { class: 'sr-only', text: 'Schedules' }),
    h('thead', {}, h('tr', {},
      h('th', { scope: 'col', text: 'Name' }), h('th', { scope: 'col', text: 'Windows (each unit\'s local time)' }),
      ctx.admin ? h('th', { scope: 'col', text: 'Actions' }) : null)),
    scheduleList);

  async function loadSchedules() {
    try {
      const res = await api('GET', '/api/schedules');
      scheduleError.say('');
      schedules = Array.isArray(res.schedules) ? res.schedules : [];
    } catch (e) {
      scheduleError.say(`The schedules could not be loaded: ${e.message}`);
      return;
    }
    fill(scheduleList, schedules.map(scheduleRow));
    if (schedules.length === 0)
      scheduleList.append(h('tr', {}, h('td', { colspan: ctx.admin ? 3 : 2, class: 'muted',
        text: 'No schedule yet.' })));
    // The add form's choice follows the list, keeping what is chosen when it is still there.
    const select = container.querySelector('#add-schedule');
    if (select) {
      const chosen = select.value;
      fill(select, h('option', { value: '', text: 'none: any time' }),
        schedules.map((x) => h('option', { value: x.name, text: x.name })));
      select.value = schedules.some((x) => x.name === chosen) ? chosen : '';
    }
  }

  function scheduleRow(x) {
    const tr = h('tr', {}, h('td', { class: 'name', text: x.name }),
      h('td', { class: 'windows', text: String(x.windows || '').split(';').join('; ') }));
    tr.dataset.schedule = x.name;
    if (ctx.admin) {
      const rowError = errorLine();
      const remove = h('button', { type: 'button', class: 'quiet danger-text', text: 'Remove' });
      remove.setAttribute('aria-label', `Remove schedule ${x.name}`);
      remove.addEventListener('click', async () => {
        rowError.say('');
        if (!await confirmDialog(`Remove schedule ${x.name}?`,
          'Every unit drops it. A schedule that a user has cannot be removed.', 'Remove')) {
          remove.focus();
          return;
        }
        try {
          await api('DELETE', `/api/schedules/${seg(x.name)}`);
          await loadSchedules();
        } catch (e) {
          rowError.say(`Not removed: ${e.message}`);
          remove.focus();
        }
      });
      tr.append(h('td', { class: 'actions' }, remove, rowError));
    }
    return tr;
  }

  let scheduleForm = null;
  if (ctx.admin) {
    const sError = errorLine();
    const sNote = h('p', { class: 'note', role: 'status' });
    const sName = h('input', { name: 'name', id: 'schedule-name', autocomplete: 'off', spellcheck: 'false',
      maxlength: '32', required: true });
    const sWindows = h('input', { name: 'windows', id: 'schedule-windows', autocomplete: 'off', spellcheck: 'false',
      required: true, placeholder: 'Mon-Fri 06:00-09:00; Sat 08:00-12:00' });
    scheduleForm = h('form', { class: 'schedule-form', novalidate: true, 'aria-labelledby': 'schedule-form-title' },
      h('h3', { id: 'schedule-form-title', text: 'Set a schedule' }),
      h('div', { class: 'row' },
        field('Name', sName, 'letters, digits, _ . - (1 to 32); an existing name is replaced'),
        field('Windows', sWindows, 'DAYS HH:MM-HH:MM, several between ";"; an end before the start goes past midnight')),
      sError, sNote, h('button', { type: 'submit', text: 'Set schedule' }));
    scheduleForm.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      sError.say('');
      sNote.textContent = '';
      const nameText = sName.value.trim();
      if (!nameText) {
        sError.say('Enter the schedule\'s name.');
        sName.focus();
        return;
      }
      try {
        const res = await api('PUT', `/api/schedules/${seg(nameText)}`, { windows: sWindows.value });
        sNote.textContent = `Schedule ${res?.schedule?.name || nameText} set: ${res?.schedule?.windows || ''}.`;
        scheduleForm.reset();
        await loadSchedules();
        sName.focus();
      } catch (e) {
        sError.say(`Not set: ${e.message}`);
      }
    });
  }
  const schedulesSection = h('section', { class: 'schedules-section', 'aria-labelledby': 'schedules-title' },
    h('h2', { id: 'schedules-title', text: 'Schedules' }),
    h('p', { class: 'muted', text: 'A user with a schedule is let in only inside its windows.' }),
    scheduleError, h('div', { class: 'table-wrap' }, scheduleTable), scheduleForm);

  // ---- adding and CSV (admins)
  let adminTools = null;
  if (ctx.admin) {
    const addError = errorLine();
    const addNote = h('p', { class: 'note', role: 'status' });
    const id = h('input', { name: 'id', id: 'add-id', autocomplete: 'off', spellcheck: 'false',
      autocapitalize: 'characters', required: true });
    const name = h('input', { name: 'name', id: 'add-name', autocomplete: 'off', maxlength: '31' });
    const secured = h('input', { type: 'checkbox', name: 'secured', id: 'add-secured' });
    const addRules = ruleFields({}, schedules, 'add');
    const form = h('form', { class: 'add-user', novalidate: true, 'aria-labelledby': 'add-title' },
      h('h2', { id: 'add-title', text: 'Add a user' }),
      h('div', { class: 'row' },
        field('Card ID', id, '8 hex digits (125 kHz: lower case), or 8, 14 or 20 upper-case ones'),
        field('Name', name)),
      field('Secured card (must prove its key at the door)', secured),
      addRules.element,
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
        const res = await api('POST', '/api/users',
          { id: idText, name: name.value.trim(), secured: secured.checked, ...addRules.values() });
        addNote.textContent = `Added ${res?.user?.id || idText}.`;
        form.reset();
        addRules.reset();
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
      h('div', { class: 'pager' }, prev, next)),
    schedulesSection);

  loadPending();
  loadSchedules();
  search();
  return () => {
    clearTimeout(timer);
    if (inFlight) inFlight.abort();
  };
}
