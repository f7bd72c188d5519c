// Doors: one tile per unit (online or offline, the door's state, its last event, the events
// waiting in its outbox) kept current by the live stream, and for admins an Open button that asks
// first. An open is a request: the tile says it was sent; the door's state changes when the unit
// reports it.
import { api, seg } from './api.js';
import { on } from './stream.js';
import { confirmDialog, errorLine, eventText, fill, h, kindClass, timeElement, whoText } from './dom.js';

const DOOR_WORDS = {
  locked: 'Locked',
  unlocked: 'Unlocked',
  open: 'Open',
  forced: 'Forced open',
  held: 'Held open',
  fault: 'Contact fault (position unknown)',
  unknown: 'Unknown',
};

const USERS_WORDS = {
  incomplete: 'The unit lacks some of the site\'s users (it keeps trying).',
  syncing: 'The unit is taking in the site\'s users.',
};

export function mount(container, ctx) {
  const error = errorLine();
  const grid = h('ul', { class: 'tiles', 'aria-label': 'Units' });
  const empty = h('p', { class: 'muted', text: 'Loading the units…' });
  container.append(error, empty, grid);
  const tiles = new Map(); // unit name -> { li, unit, parts }

  function render(unit) {
    let t = tiles.get(unit.unit);
    if (!t) {
      t = makeTile(unit.unit);
      tiles.set(unit.unit, t);
      // Tiles in the order of their names.
      const after = [...tiles.keys()].sort().find((n) => n > unit.unit);
      grid.insertBefore(t.li, after ? tiles.get(after).li : null);
    }
    t.unit = { ...t.unit, ...unit };
    const u = t.unit;
    const online = u.online === true;
    t.li.dataset.online = online ? 'yes' : 'no';
    fill(t.state, online ? 'Online' : 'Offline');
    t.state.className = `badge ${online ? 'online' : 'offline'}`;
    const door = DOOR_WORDS[u.door] ? u.door : 'unknown';
    t.door.dataset.door = door;
    fill(t.door, DOOR_WORDS[door]);
    t.li.dataset.door = door;
    const ev = u.last_event;
    if (ev && typeof ev === 'object') {
      fill(t.last, h('span', { class: `kind kind-${kindClass(ev.kind)}`, text: eventText(ev) }), ' ',
        h('span', { class: 'subject', text: whoText(ev) }), ' ', timeElement(ev.time, true));
    } else {
      fill(t.last, h('span', { class: 'muted', text: 'no event yet' }));
    }
    // The unit's copy of the site's users: only a complete one is worth no word.
    const sync = USERS_WORDS[u.users];
    t.users.hidden = !sync;
    fill(t.users, sync || '');
    const outbox = Number(u.outbox) || 0;
    t.outbox.hidden = outbox === 0;
    fill(t.outbox, `${outbox} event${outbox === 1 ? '' : 's'} waiting at the unit`);
    if (u.seen_at) fill(t.seen, 'Seen ', timeElement(u.seen_at, true));
    empty.hidden = true;
  }

  function makeTile(name) {
    const li = h('li', { class: 'tile' });
    li.dataset.unit = name;
    const state = h('span', { class: 'badge' });
    const door = h('span', { class: 'door-state' });
    const last = h('p', { class: 'last-event' });
    const outbox = h('p', { class: 'outbox', hidden: true });
    const users = h('p', { class: 'outbox', hidden: true });
    const seen = h('p', { class: 'seen muted' });
    const note = h('p', { class: 'note', role: 'status' });
    const tileError = errorLine();
    const titleId = `unit-${Math.random().toString(36).slice(2)}`;
    li.setAttribute('aria-labelledby', titleId);
    li.append(
      h('div', { class: 'tile-head' }, h('h2', { id: titleId, text: name }), state),
      h('p', { class: 'door' }, 'Door: ', door),
      h('div', { class: 'last-label muted', text: 'Last event' }), last, users, outbox, seen);
    if (ctx.admin) {
      const open = h('button', { type: 'button', class: 'open-door', text: 'Open' });
      open.setAttribute('aria-label', `Open the door of ${name}`);
      open.addEventListener('click', async () => {
        tileError.say('');
        note.textContent = '';
        const yes = await confirmDialog(`Open ${name}?`,
          `The door of ${name} unlocks for its hold time. The open is recorded in the audit log with your name.`,
          'Open the door');
        if (!yes) {
          open.focus();
          return;
        }
        open.disabled = true;
        try {
          await api('POST', `/api/units/${seg(name)}/open`);
          note.textContent = 'Open requested.';
        } catch (e) {
          tileError.say(`The door was not opened: ${e.message}`);
        } finally {
          open.disabled = false;
          open.focus();
        }
      });
      li.append(h('div', { class: 'actions' }, open));
    }
    li.append(note, tileError);
    return { li, unit: {}, state, door, last, users, outbox, seen };
  }

  async function load() {
    try {
      const { units } = await api('GET', '/api/units');
      error.say('');
      for (const u of units || []) render(u);
      if (!units || units.length === 0) {
        empty.textContent = 'No unit has reported to door-site yet.';
        empty.hidden = false;
      }
    } catch (e) {
      error.say(`The units could not be loaded: ${e.message}`);
      empty.hidden = true;
    }
  }

  const offs = [
    on('unit', (u) => {
      if (u && typeof u.unit === 'string') render(u);
    }),
    on('access', (ev) => {
      if (!ev || typeof ev.unit !== 'string') return;
      const t = tiles.get(ev.unit);
      const last = t?.unit.last_event;
      if (!last || !(last.time > ev.time)) render({ unit: ev.unit, last_event: ev });
    }),
    on('reopen', load),
  ];
  load();
  return () => offs.forEach((off) => off());
}
