// Operators (admins): the accounts that may use the console and the API, with their roles;
// admins add and remove them. door-site keeps the last admin (it refuses to remove it) and stores
// only a hash of each password; the password typed here goes to door-site once and is not kept.
import { api, seg } from './api.js';
import { confirmDialog, errorLine, field, fill, h } from './dom.js';

export function mount(container, ctx) {
  const error = errorLine();
  const tbody = h('tbody');
  const table = h('table', { class: 'operators' },
    h('caption', { class: 'sr-only', text: 'Operators' }),
    h('thead', {}, h('tr', {}, h('th', { scope: 'col', text: 'Name' }), h('th', { scope: 'col', text: 'Role' }),
      h('th', { scope: 'col', text: 'Actions' }))),
    tbody);

  const name = h('input', { name: 'name', id: 'op-name', autocomplete: 'off', spellcheck: 'false', autocapitalize: 'none' });
  const role = h('select', { name: 'role', id: 'op-role' },
    h('option', { value: 'viewer', text: 'viewer (looks only)' }), h('option', { value: 'admin', text: 'admin (everything)' }));
  const password = h('input', { name: 'password', id: 'op-password', type: 'password', autocomplete: 'new-password' });
  const addError = errorLine();
  const addNote = h('p', { class: 'note', role: 'status' });
  const form = h('form', { class: 'add-operator', novalidate: true, 'aria-labelledby': 'op-add-title' },
    h('h2', { id: 'op-add-title', text: 'Add an operator' }),
    h('div', { class: 'row' }, field('Name', name), field('Role', role),
      field('Password', password, 'door-site keeps only its hash')),
    addError, addNote, h('button', { type: 'submit', text: 'Add operator' }));
  container.append(error, h('div', { class: 'table-wrap' }, table), form);

  function row(op) {
    const rowError = errorLine();
    const tr = h('tr', {}, h('td', { class: 'name', text: op.name }), h('td', { text: op.role }));
    tr.dataset.name = op.name;
    const remove = h('button', { type: 'button', class: 'quiet danger-text', text: 'Remove' });
    remove.setAttribute('aria-label', `Remove operator ${op.name}`);
    remove.addEventListener('click', async () => {
      rowError.say('');
      const self = op.name === ctx.operator?.name;
      if (!await confirmDialog(`Remove ${op.name}?`,
        self ? 'This is your own account: you will be logged out.' : `${op.name} can no longer log in.`, 'Remove')) {
        remove.focus();
        return;
      }
      try {
        await api('DELETE', `/api/operators/${seg(op.name)}`);
        await load();
      } catch (e) {
        rowError.say(`Not removed: ${e.message}`);
      }
    });
    tr.append(h('td', { class: 'actions' }, remove, rowError));
    return tr;
  }

  async function load() {
    try {
      const { operators } = await api('GET', '/api/operators');
      error.say('');
      fill(tbody, (operators || []).map(row));
    } catch (e) {
      error.say(`The operators could not be loaded: ${e.message}`);
    }
  }

  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    addError.say('');
    addNote.textContent = '';
    if (!name.value.trim() || !password.value) {
      addError.say('Enter a name and a password.');
      (name.value.trim() ? password : name).focus();
      return;
    }
    try {
      await api('POST', '/api/operators', { name: name.value.trim(), role: role.value, password: password.value });
      addNote.textContent = `Added ${name.value.trim()}.`;
      form.reset();
      await load();
    } catch (e) {
      addError.say(`Not added: ${e.message}`);
    } finally {
      password.value = '';
    }
  });
  load();
}
