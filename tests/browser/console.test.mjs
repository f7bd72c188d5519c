// The console in a real browser against a real site: door-site, a Mosquitto broker and two
// simulated units (board server, doord-sim, door-agent-sim), all real processes (harness.mjs), and
// Debian's headless Chromium driven over the DevTools protocol.
//
// What an operator does and sees: logs in; adds a user and the unit gets it; approves and rejects
// the enrolments a unit asks for; imports users from CSV and pages through a search; presents the
// card at the unit and the event appears in the Log and on the door's tile without a reload;
// opens a door from its tile (after confirming) and the unit's relay switches on; a viewer gets no
// Open button and no admin pages, and a logout ends the session in every tab; a user named like
// markup shows as that text and runs nothing; the Log's filters hold for live events and for the
// CSV export; every change carries the session's CSRF token and no page breaks the
// Content-Security-Policy. The steps share one site and build on each other, in order.
// Screenshots of each page go to $DOOR_BROWSER_OUT (the build tree).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  Broker, Site, Unit, closeBrowser, cspViolations, launchBrowser, login, programs, removeTempDirs, tempDir, waitFor,
  watchedPage, WAIT_LIMIT_MS,
} from './harness.mjs';

const bin = programs();
const OUT = process.env.DOOR_BROWSER_OUT || join(process.cwd(), 'screenshots');
mkdirSync(OUT, { recursive: true });

const ADMIN = { name: 'alice', password: 'correct horse battery staple' };
const VIEWER = { name: 'victor', password: 'viewer password 123' };
const HOSTILE = '<img src=x onerror=alert(1)>';
const CARD = { uid: '04a2b3c4', id: '04A2B3C4', name: 'Front desk' };
const HOSTILE_CARD = { uid: '04d5e6f7', id: '04D5E6F7' };
const UNIT = 'lobby';
const OTHER_UNIT = 'garage'; // a second door without its daemon: doortool asks for enrolments there
const ASKED = { uid: '04112233', id: '04112233', name: 'New starter' };
const REFUSED_ASK = { uid: '04445566', id: '04445566', name: 'Stranger' };
// The Log tab's time zone: 8 h 45 min off UTC, so its times cannot pass for UTC's or the
// machine's.
const LOG_ZONE = 'Australia/Eucla';

// Waits until `fn(...args)` holds in the page, checked at each change of its document: a tab in
// the background gets no animation frames (puppeteer's default polling), but its DOM changes.
async function until(page, fn, ...args) {
  try {
    return await page.waitForFunction(fn, { polling: 'mutation' }, ...args);
  } catch (e) {
    e.message += `\nwaiting for: ${fn} ${JSON.stringify(args)}`;
    throw e;
  }
}

// A headless tab renders only in front; the highlight of new rows is let run out first.
// `whole`: the whole page, else what the window shows.
async function shot(page, name, whole = true) {
  await page.bringToFront();
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
  await page.screenshot({ path: join(OUT, `${name}.png`), fullPage: whole });
}

// Goes to a page of the console by its link, as a keyboard user would (focus, Enter).
async function openPage(page, name) {
  await page.bringToFront();
  await page.focus(`#nav a[data-page="${name}"]`);
  await page.keyboard.press('Enter');
  await page.waitForSelector(`#page[data-page="${name}"]`);
}

// Adds a user with the People page's form.
async function addUser(page, id, name) {
  await page.type('#add-id', id);
  await page.type('#add-name', name);
  await page.click('form.add-user button[type=submit]');
  await until(page, (want) => document.querySelector('form.add-user .note')?.textContent.includes(want),
    id);
}

// Presents a MIFARE Classic 1K card at the unit and takes it away once the relay switched on.
// Waits until the door is locked again, so that the next opening shows as a change.
async function presentCard(unit, uid) {
  const before = await unit.relayOpenings();
  await unit.boardctl(['card', 'add', 'c', 'classic-1k', `uid=${uid}`]);
  try {
    await waitFor('the relay to switch on', async () => (await unit.relayOpenings()) > before);
  } finally {
    await unit.boardctl(['card', 'remove', 'c']);
  }
  await waitFor('the relay to switch off', async () => (await unit.status()).door_relay === 0);
}

// The last lines of every process's log, for a failure's message.
function tail(text, lines = 40) {
  return text.split('\n').slice(-lines).join('\n');
}

describe('door-site console in Chromium', { timeout: WAIT_LIMIT_MS * 20 }, () => {
  let broker;
  let site;
  let unit;
  let other;
  let browser;
  let admin; // the admin's page, kept open on the Doors page
  let logPage; // a second tab of the admin's, kept on the Log
  let failed = false;

  before(async () => {
    try {
      broker = await new Broker().start();
      site = await new Site(bin, broker.port).start();
      await site.addOperator(ADMIN.name, 'admin', ADMIN.password);
      await site.addOperator(VIEWER.name, 'viewer', VIEWER.password);
      [unit, other] = await Promise.all([new Unit(bin, broker.port, UNIT).start(),
        new Unit(bin, broker.port, OTHER_UNIT, { daemon: false }).start()]);
      browser = await launchBrowser();
      admin = await watchedPage(browser.defaultBrowserContext());
      await login(admin, site.url, ADMIN.name, ADMIN.password);
    } catch (e) {
      failed = true;
      e.message += `\n--- door-site ---\n${tail(site?.log() || '')}\n${unit ? unit.logs() : ''}`;
      throw e;
    }
  });

  // A test whose failure message carries the logs of the site's processes.
  function step(name, fn) {
    it(name, async () => {
      try {
        await fn();
      } catch (e) {
        failed = true;
        // What the admin's page showed then.
        if (admin) await shot(admin, `failed-${name.split(' ').slice(0, 3).join('-')}`).catch(() => {});
        e.message += `\n--- door-site ---\n${tail(site?.log() || '')}\n${unit ? unit.logs() : ''}`;
        throw e;
      }
    });
  }

  after(async () => {
    if (browser) await closeBrowser(browser);
    for (const p of [unit, other, site, broker]) if (p) await p.stop();
    if (failed) console.error(`the processes' directories are kept: ${site?.dir}, ${unit?.dir}`);
    else removeTempDirs();
  });

  step('refuses a wrong password on the login form, in words', async () => {
    const context = await browser.createBrowserContext();
    const page = await watchedPage(context);
    await page.goto(site.url);
    await page.waitForSelector('#login-form', { visible: true });
    await page.type('#login-name', ADMIN.name);
    await page.type('#login-password', 'not the password');
    await page.click('#login-form button[type=submit]');
    await until(page, () => document.getElementById('login-error').textContent.length > 0);
    const error = await page.$eval('#login-error', (e) => e.textContent);
    assert.match(error, /wrong name or password/);
    assert.equal(await page.$eval('#nav', (e) => e.hidden), true);
    await shot(page, 'login-refused');
    await context.close();
  });

  step('adds a user on the People page and the unit gets it', async () => {
    await openPage(admin, 'people');
    await addUser(admin, CARD.id, CARD.name);
    // The same card again: refused, in words, beside the form.
    await admin.type('#add-id', CARD.id);
    await admin.click('form.add-user button[type=submit]');
    await until(admin, () => document.querySelector('form.add-user .error')?.textContent.startsWith('Not added: '));
    await admin.evaluate(() => document.querySelector('form.add-user').reset());
    await admin.waitForSelector(`tr[data-id="${CARD.id}"]`);
    await waitFor(`${CARD.id} in ${UNIT}'s user table`, () => unit.hasUser(CARD.id));
    // Search as you type finds it by a part of its name.
    await admin.type('#people-search', 'front');
    await until(admin, (id) => {
      const rows = [...document.querySelectorAll('table.people tbody tr[data-id]')];
      return rows.length === 1 && rows[0].dataset.id === id;
    }, CARD.id);
  });

  step('approves and rejects the enrolments a unit asks for, their count on the menu', async () => {
    // At the garage, whose daemon is not running, doortool reads the card and asks the site.
    for (const ask of [ASKED, REFUSED_ASK]) {
      await other.boardctl(['card', 'add', 'p', 'classic-1k', `uid=${ask.uid}`]);
      try {
        await other.doortool(['site', 'enrol', '--name', ask.name]);
      } finally {
        await other.boardctl(['card', 'remove', 'p']);
      }
    }
    await waitFor('both requests at door-site', async () => {
      const out = await site.cli(['pending']);
      return out.includes(ASKED.id) && out.includes(REFUSED_ASK.id);
    });
    await openPage(admin, 'doors');
    await until(admin, (b) => { const e = document.getElementById('pending-badge'); return !e.hidden && e.textContent === b; }, '2');
    await openPage(admin, 'people');
    await admin.waitForSelector(`li.pending-item[data-id="${ASKED.id}"]`);
    await admin.waitForSelector(`li.pending-item[data-id="${REFUSED_ASK.id}"]`);
    await shot(admin, 'people-pending', false);
    await admin.click(`button[aria-label="Approve ${ASKED.id}"]`);
    await admin.waitForSelector(`tr[data-id="${ASKED.id}"]`);
    await until(admin, (id) => !document.querySelector(`li.pending-item[data-id="${id}"]`), ASKED.id);
    await until(admin, () => document.getElementById('pending-badge').textContent === '1');
    await admin.click(`button[aria-label="Reject ${REFUSED_ASK.id}"]`);
    await until(admin, (id) => !document.querySelector(`li.pending-item[data-id="${id}"]`), REFUSED_ASK.id);
    await until(admin, () => document.getElementById('pending-badge').hidden);
    assert.equal(await admin.$(`tr[data-id="${REFUSED_ASK.id}"]`), null, 'a rejected request is no user');
    await waitFor(`${ASKED.id} in ${UNIT}'s user table`, () => unit.hasUser(ASKED.id));
    assert.equal(await unit.userRows(REFUSED_ASK.id), 0);
  });

  step('imports users from CSV and pages through a search as one types', async () => {
    const csv = join(tempDir('csv'), 'users.csv');
    const rows = Array.from({ length: 120 }, (_, i) => `${(0x05000000 + i).toString(16).toUpperCase().padStart(8, '0')},Paging ${i},false`);
    writeFileSync(csv, `id,name,secured\n${rows.join('\n')}\n`);
    await openPage(admin, 'people');
    await (await admin.$('#csv-file')).uploadFile(csv);
    await admin.click('#csv-import');
    await until(admin, () => document.querySelector('section.csv .note')?.textContent.startsWith('Imported: 120 added'));
    const status = (want) => until(admin, (w) => document.getElementById('people-status').textContent === w, want);
    await admin.type('#people-search', 'paging');
    await status('1–50 of 120');
    await admin.click('.pager button:last-child');
    await status('51–100 of 120');
    await admin.click('.pager button:last-child');
    await status('101–120 of 120');
    assert.equal(await admin.$eval('.pager button:last-child', (b) => b.disabled), true, 'no page after the last');
    await admin.click('.pager button:first-child');
    await status('51–100 of 120');
    // Typing on starts again from the first page of the narrower search.
    await admin.type('#people-search', ' 11');
    await status('1–11 of 11');
    const names = await admin.$$eval('table.people tbody td.name', (tds) => tds.map((td) => td.textContent));
    assert.ok(names.every((n) => n === 'Paging 11' || /^Paging 11\d$/.test(n)), names.join(', '));
  });

  step('shows the card presented at the unit in the Log and on its door tile, without a reload', async () => {
    logPage = await watchedPage(browser.defaultBrowserContext());
    await logPage.emulateTimezone(LOG_ZONE);
    await logPage.goto(`${site.url}#/log`);
    await logPage.waitForSelector('#page[data-page="log"]');
    await logPage.waitForSelector('#live[data-state="open"]');
    await openPage(admin, 'doors');
    await admin.waitForSelector(`li.tile[data-unit="${UNIT}"]`);
    // Marks the documents: a reload would drop the marks.
    for (const p of [admin, logPage]) await p.evaluate(() => { window.__sameDocument = true; });

    await presentCard(unit, CARD.uid);

    await until(logPage, (id) => [...document.querySelectorAll('table.log tbody tr')]
      .some((tr) => tr.dataset.kind === 'granted' && tr.querySelector('td.id')?.textContent === id), CARD.id);
    const row = await logPage.$eval('table.log tbody tr', (tr) => ({
      unit: tr.querySelector('td.unit').textContent, name: tr.querySelector('td.name').textContent,
    }));
    assert.deepEqual(row, { unit: UNIT, name: CARD.name }, 'the newest row is the entry');
    await until(admin, (unitName, id) => {
      const last = document.querySelector(`li.tile[data-unit="${unitName}"] .last-event`);
      return last && last.textContent.includes(id) && last.textContent.includes('entry granted');
    }, UNIT, CARD.id);
    for (const p of [admin, logPage]) assert.equal(await p.evaluate(() => window.__sameDocument), true);
    // Shown in the browser's time zone, and said so.
    const shown = await logPage.$eval('table.log tbody tr time', (t) => ({ text: t.textContent, iso: t.dateTime }));
    const hourMinute = new Intl.DateTimeFormat('en-GB', { timeZone: LOG_ZONE, hour: '2-digit', minute: '2-digit', hour12: false })
      .format(new Date(shown.iso));
    const [hh, mm] = hourMinute.split(':');
    assert.match(shown.text, new RegExp(`\\b${Number(hh) % 12 || 12}:${mm}:|\\b${hh}:${mm}:`), `${shown.text} is not ${hourMinute} in ${LOG_ZONE}`);
    assert.match(await logPage.$eval('table.log thead th', (th) => th.textContent), new RegExp(LOG_ZONE));
  });

  step('opens the door from its tile after a confirmation, and the audit names the operator', async () => {
    await admin.waitForSelector(`li.tile[data-unit="${UNIT}"][data-online="yes"]`);
    await admin.waitForSelector(`li.tile[data-unit="${OTHER_UNIT}"][data-online="yes"]`);
    const before = await unit.relayOpenings();
    // From the keyboard. Cancelling opens nothing: Escape, or Enter alone (Cancel has the focus).
    const openButton = `li.tile[data-unit="${UNIT}"] button.open-door`;
    for (const key of ['Escape', 'Enter']) {
      await admin.focus(openButton);
      await admin.keyboard.press('Enter');
      await admin.waitForSelector('dialog.confirm[open]');
      if (key === 'Escape') await shot(admin, 'doors-confirm');
      await admin.keyboard.press(key);
      await until(admin, () => !document.querySelector('dialog.confirm'));
    }
    await admin.focus(openButton);
    await admin.keyboard.press('Enter');
    await admin.waitForSelector('dialog.confirm[open]');
    // Every state the tile's door shows from here on.
    await admin.evaluate((u) => {
      const tile = document.querySelector(`li.tile[data-unit="${u}"]`);
      window.__doorStates = [tile.dataset.door];
      new MutationObserver(() => window.__doorStates.push(tile.dataset.door))
        .observe(tile, { attributes: true, attributeFilter: ['data-door'] });
    }, UNIT);
    await admin.keyboard.press('Tab');
    assert.equal(await admin.evaluate(() => document.activeElement.textContent), 'Open the door');
    await admin.keyboard.press('Enter');
    await until(admin, (u) => document.querySelector(`li.tile[data-unit="${u}"] .note`)?.textContent === 'Open requested.', UNIT);
    await waitFor(`${UNIT}'s relay to switch on`, async () => (await unit.relayOpenings()) > before);
    assert.equal(await unit.relayOpenings(), before + 1, 'one opening, for the confirmed request only');
    // The tile follows the unit: unlocked while the relay is on, then locked again.
    await admin.waitForFunction(() => {
      const states = window.__doorStates;
      const unlocked = states.indexOf('unlocked');
      return unlocked >= 0 && states.indexOf('locked', unlocked) > unlocked;
    }, { polling: 100 });

    await openPage(admin, 'audit');
    await until(admin, (who, what) => [...document.querySelectorAll('table.audit tbody tr')]
      .some((tr) => tr.querySelector('td.who')?.textContent.includes(who) && tr.querySelector('td.what')?.textContent === what),
    ADMIN.name, `open ${UNIT}`);
    await shot(admin, 'audit');
  });

  step('gives a viewer no Open button, no user changes and no admin pages', async () => {
    const context = await browser.createBrowserContext();
    const page = await watchedPage(context);
    await login(page, site.url, VIEWER.name, VIEWER.password);
    await page.waitForSelector(`li.tile[data-unit="${UNIT}"]`);
    assert.equal(await page.$$eval('button.open-door', (b) => b.length), 0);
    const adminLinks = await page.$$eval('#nav a[data-admin]', (links) => links.map((a) => a.hidden));
    assert.deepEqual(adminLinks, [true, true]);
    await page.goto(`${site.url}#/operators`);
    await page.waitForSelector('#page[data-page="doors"]');
    await openPage(page, 'people');
    await page.waitForSelector(`tr[data-id="${CARD.id}"]`);
    assert.equal(await page.$('form.add-user'), null);
    assert.equal(await page.$$eval('table.people button', (b) => b.length), 0);
    // On a phone: nothing wider than the screen but the tables' own scrolling boxes.
    await page.setViewport({ width: 360, height: 740 });
    for (const [name, ready] of [['doors', `li.tile[data-unit="${UNIT}"]`], ['people', `tr[data-id="${CARD.id}"]`],
      ['log', 'table.log tbody tr'], ['chart', 'svg.chart-svg']]) {
      await openPage(page, name);
      await page.waitForSelector(ready);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.ok(overflow <= 0, `the ${name} page is ${overflow} px wider than 360 px`);
      await shot(page, `viewer-360px-${name}`);
    }
    // Seven tabs follow the live stream at once (this one and six more), and the last one still
    // gets its answers: a browser keeps six connections to one HTTP/1.1 server, so the tabs must
    // share one stream.
    const tabs = [];
    for (let i = 0; i < 6; i += 1) {
      const tab = await watchedPage(context);
      await tab.goto(`${site.url}#/people`);
      await tab.waitForSelector('#live[data-state="open"]');
      tabs.push(tab);
    }
    const second = tabs.at(-1);
    await second.waitForSelector(`tr[data-id="${CARD.id}"]`);
    await second.type('#people-search', CARD.name);
    await until(second, () => document.getElementById('people-status').textContent === '1–1 of 1');
    for (const tab of tabs.slice(0, -1)) await tab.close();
    await second.goto(`${site.url}#/log`);
    await second.waitForSelector('#page[data-page="log"]');
    await second.waitForSelector('#live[data-state="open"]');
    // Logging out in one tab ends the session, and the other tab's live stream with it: that tab
    // says so and asks for the login, without being touched.
    await page.bringToFront();
    await page.click('#logout');
    await page.waitForSelector('#login-form', { visible: true });
    assert.equal(await page.$eval('#login-error', (e) => e.textContent), 'You have logged out.');
    await until(second, () => !document.getElementById('login').hidden &&
      document.getElementById('login-error').textContent === 'Your session has ended; log in again.');
    assert.equal(await second.$eval('#nav', (e) => e.hidden), true);
    assert.equal(await second.$eval('#page', (e) => e.children.length), 0, 'nothing of the session left on the page');
    await context.close();
  });

  step('shows a user named like markup as that text, on every page, and runs nothing', async () => {
    await openPage(admin, 'people');
    await addUser(admin, HOSTILE_CARD.id, HOSTILE);
    const cell = await admin.waitForSelector(`tr[data-id="${HOSTILE_CARD.id}"] td.name`);
    assert.equal(await cell.evaluate((td) => td.textContent), HOSTILE);
    assert.equal(await cell.evaluate((td) => td.children.length), 0, 'no element made from the name');
    await waitFor(`${HOSTILE_CARD.id} in ${UNIT}'s user table`, () => unit.hasUser(HOSTILE_CARD.id));
    await presentCard(unit, HOSTILE_CARD.uid);
    await until(logPage, (id) => [...document.querySelectorAll('table.log tbody tr')]
      .some((tr) => tr.querySelector('td.id')?.textContent === id), HOSTILE_CARD.id);
    const logged = await logPage.$$eval('table.log tbody tr', (rows, id) => rows
      .filter((tr) => tr.querySelector('td.id')?.textContent === id)
      .map((tr) => tr.querySelector('td.name').textContent), HOSTILE_CARD.id);
    assert.ok(logged.length >= 1 && logged.every((n) => n === HOSTILE), `logged names: ${JSON.stringify(logged)}`);
    await openPage(admin, 'doors');
    await until(admin, (u, name) => document.querySelector(`li.tile[data-unit="${u}"] .last-event`)?.textContent.includes(name),
      UNIT, HOSTILE);
    // The README's three pictures, one window each.
    await shot(logPage, 'log', false);
    await shot(admin, 'doors', false);
    await openPage(admin, 'people');
    await admin.type('#people-search', '<img');
    await until(admin, (id) => document.querySelectorAll('table.people tbody tr').length === 1 &&
      document.querySelector(`tr[data-id="${id}"]`), HOSTILE_CARD.id);
    await shot(admin, 'people', false);
    for (const p of [admin, logPage]) {
      assert.equal(await p.$$eval('#page img', (imgs) => imgs.length), 0, 'no image element on the page');
      assert.deepEqual(p.dialogs, [], 'no script dialog opened');
    }
  });

  step('edits a user in its dialog and removes it after a confirmation, and the unit loses it', async () => {
    await openPage(admin, 'people');
    await admin.type('#people-search', HOSTILE_CARD.id);
    // The search's answer replaces the rows: the row to edit is the one of that answer.
    await until(admin, () => document.getElementById('people-status').textContent === '1–1 of 1');
    await admin.waitForSelector(`button[aria-label="Edit ${HOSTILE_CARD.id}"]`);
    await admin.click(`button[aria-label="Edit ${HOSTILE_CARD.id}"]`);
    await admin.waitForSelector('dialog[open] input[name=name]');
    await admin.$eval('dialog[open] input[name=name]', (input) => input.select());
    await admin.keyboard.type('Visitor');
    await admin.keyboard.press('Enter');
    await until(admin, (id) => document.querySelector(`tr[data-id="${id}"] td.name`)?.textContent === 'Visitor', HOSTILE_CARD.id);
    await admin.click(`button[aria-label="Remove ${HOSTILE_CARD.id}"]`);
    await admin.waitForSelector('dialog.confirm[open]');
    await admin.click('dialog.confirm button.danger');
    await until(admin, (id) => !document.querySelector(`tr[data-id="${id}"]`), HOSTILE_CARD.id);
    await waitFor(`${HOSTILE_CARD.id} gone from ${UNIT}'s user table`, async () => (await unit.userRows(HOSTILE_CARD.id)) === 0);
  });

  step('filters the Log, live events included, and exports what the filters keep as CSV', async () => {
    await logPage.bringToFront();
    await logPage.select('#log-kind', 'open');
    await logPage.click('form.filters button[type=submit]');
    await until(logPage, () => {
      const rows = [...document.querySelectorAll('table.log tbody tr')];
      return rows.length > 0 && rows.every((tr) => tr.dataset.kind === 'open');
    });
    const shownOpens = await logPage.$$eval('table.log tbody tr', (rows) => rows.length);
    // A new entry arrives (the Doors tab shows it) but is no open: the filtered Log leaves it out.
    await openPage(admin, 'doors');
    await presentCard(unit, CARD.uid);
    await until(admin, (u, name) => document.querySelector(`li.tile[data-unit="${u}"] .last-event`)?.textContent.includes(name),
      UNIT, CARD.name);
    assert.equal(await logPage.$$eval('table.log tbody tr', (rows) => rows.length), shownOpens);
    assert.ok(await logPage.$$eval('table.log tbody tr', (rows) => rows.every((tr) => tr.dataset.kind === 'open')));
    // The export takes the same filters.
    const csv = await logPage.evaluate(async () => {
      const res = await fetch(document.querySelector('form.filters a[download]').href);
      return { type: res.headers.get('Content-Type'), text: await res.text() };
    });
    assert.match(csv.type, /^text\/csv/);
    const [header, ...lines] = csv.text.trim().split('\n');
    const kindAt = header.split(',').indexOf('kind');
    assert.ok(kindAt >= 0, header);
    assert.equal(lines.length, shownOpens);
    assert.ok(lines.every((l) => l.split(',')[kindAt] === 'open'), csv.text);
    // Cleared, the Log shows every kind again, the new entry on top. (A click scrolls its target
    // into view, which a tab in the background never reports.)
    await logPage.bringToFront();
    await logPage.click('form.filters button[type=reset]');
    await until(logPage, (id) => document.querySelector('table.log tbody tr')?.querySelector('td.id')?.textContent === id, CARD.id);
  });

  step('draws the entries per hour as SVG and lists the operators', async () => {
    await openPage(admin, 'chart');
    await until(admin, (u) => document.querySelector(`svg.chart-svg g.series[data-unit="${u}"] polyline`), UNIT);
    // Two cards were granted at the unit in the last hour (each at least once): its row says so.
    const total = await admin.$$eval('table.summary tbody tr', (rows, u) => rows
      .filter((r) => r.querySelector('th').textContent === u).map((r) => r.querySelector('td').textContent), UNIT);
    assert.equal(total.length, 1);
    assert.ok(Number(total[0]) >= 2, `entries of ${UNIT}: ${total[0]}`);
    await shot(admin, 'chart');
    await admin.click('#range-168');
    await until(admin, () => document.querySelector('svg.chart-svg')?.getAttribute('aria-label')?.includes('last week'));
    await shot(admin, 'chart-week');
    await openPage(admin, 'operators');
    await until(admin, (names) => names.every((n) => document.querySelector(`table.operators tr[data-name="${n}"]`)),
      [ADMIN.name, VIEWER.name]);
    // An operator added on the form, then removed after the confirmation.
    await admin.type('#op-name', 'olga');
    await admin.select('#op-role', 'viewer');
    await admin.type('#op-password', 'another password 456');
    await admin.click('form.add-operator button[type=submit]');
    await admin.waitForSelector('table.operators tr[data-name="olga"]');
    assert.equal(await admin.$eval('#op-password', (i) => i.value), '', 'the password is not kept in the form');
    await shot(admin, 'operators');
    await admin.click('button[aria-label="Remove operator olga"]');
    await admin.waitForSelector('dialog.confirm[open]');
    await admin.click('dialog.confirm button.danger');
    await until(admin, () => !document.querySelector('table.operators tr[data-name="olga"]'));
    assert.doesNotMatch(await site.cli(['operator', 'list']), /olga/);
  });

  step('sets a schedule, gives a user validity and that schedule in its dialog, and the unit applies them', async () => {
    await openPage(admin, 'people');
    // A window two days from today (the unit's zone is UTC): the card is outside it now.
    const DAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
    const dayIndex = (new Date().getUTCDay() + 2) % 7;
    const windows = `${DAYS[dayIndex]} 06:00-09:00`;
    // A bad window is refused beside the form, in door-site's words.
    await admin.type('#schedule-name', 'cleaning');
    await admin.type('#schedule-windows', 'Mon 25:00-26:00');
    // Sent with Enter from the field: the schedules' table above the form is still filling in, and
    // a click aimed while it moves the form can miss the button.
    await admin.keyboard.press('Enter');
    await until(admin, () => /^Not set: "Mon 25:00-26:00": /.test(document.querySelector('form.schedule-form .error')?.textContent));
    assert.equal(await admin.$('tr[data-schedule="cleaning"]'), null);
    // Again with good windows.
    await admin.$eval('#schedule-windows', (i) => i.select());
    await admin.keyboard.type(windows.toLowerCase());
    await admin.keyboard.press('Enter');
    await until(admin, (w) => document.querySelector('tr[data-schedule="cleaning"] td.windows')?.textContent === w, windows);
    assert.equal(await admin.$eval('form.schedule-form .error', (e) => e.textContent), '');

    // The user's validity (from yesterday to in a year, entered in the browser's zone) and the
    // schedule, in the edit dialog.
    await admin.$eval('#people-search', (i) => { i.value = ''; });
    await admin.type('#people-search', CARD.id);
    await until(admin, () => document.getElementById('people-status').textContent === '1–1 of 1');
    await admin.click(`button[aria-label="Edit ${CARD.id}"]`);
    await admin.waitForSelector('dialog[open] #edit-valid-from');
    const chosen = await admin.evaluate(() => {
      const two = (n) => String(n).padStart(2, '0');
      const local = (d) => `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}:00`;
      const from = new Date(Date.now() - 86400000);
      const until = new Date(Date.now() + 365 * 86400000);
      const set = (sel, value) => {
        const input = document.querySelector(sel);
        input.value = value;
        input.dispatchEvent(new Event('input', { bubbles: true }));
      };
      set('#edit-valid-from', local(from));
      set('#edit-valid-until', local(until));
      return { from: Math.floor(new Date(local(from)).getTime() / 1000), until: Math.floor(new Date(local(until)).getTime() / 1000) };
    });
    await admin.select('#edit-schedule', 'cleaning');
    await shot(admin, 'people-edit-rules', false);
    await admin.click('dialog[open] button[type=submit]');
    await until(admin, () => !document.querySelector('dialog[open]'));
    await until(admin, (id) => document.querySelector(`tr[data-id="${id}"] td.rules strong.schedule`)?.textContent === 'cleaning', CARD.id);
    const shown = await admin.$$eval(`tr[data-id="${CARD.id}"] td.rules time`, (ts) => ts.map((t) => t.dateTime));
    assert.deepEqual(shown, [new Date(chosen.from * 1000).toISOString(), new Date(chosen.until * 1000).toISOString()]);
    assert.match(await admin.$eval(`tr[data-id="${CARD.id}"] td.rules`, (td) => td.textContent), /^from .+until .+schedule cleaning$/);
    await waitFor(`${CARD.id}'s rules and the schedule in ${UNIT}'s tables`, async () => {
      const r = await unit.rules(CARD.id);
      return r && r.rules === `${CARD.id}|${chosen.from}|${chosen.until}|cleaning|site` &&
        r.schedules === `cleaning|site|${1 << ((dayIndex + 6) % 7)}|360|540`;
    });

    // Outside its window the unit refuses the card, and the Log says why, live.
    await logPage.bringToFront();
    await logPage.select('#log-kind', '');
    await logPage.select('#log-reason', 'outside_schedule');
    await logPage.click('form.filters button[type=submit]');
    await until(logPage, () => document.getElementById('log-status').textContent === 'No event matches.');
    await unit.boardctl(['card', 'add', 'c', 'classic-1k', `uid=${CARD.uid}`]);
    try {
      await until(logPage, (id) => [...document.querySelectorAll('table.log tbody tr')]
        .some((tr) => tr.dataset.kind === 'refused' && tr.querySelector('td.id')?.textContent === id), CARD.id);
    } finally {
      await unit.boardctl(['card', 'remove', 'c']);
    }
    const refused = await logPage.$$eval('table.log tbody tr', (rows) => rows.map((tr) => [tr.dataset.reason, tr.querySelector('.kind').textContent]));
    assert.ok(refused.every(([reason, text]) => reason === 'outside_schedule' && text === 'refused: outside its schedule'),
      JSON.stringify(refused));
    assert.equal((await unit.status()).door_relay, 0);
    await logPage.select('#log-reason', '');
    await logPage.click('form.filters button[type=submit]');

    // The dialog clears what it is given empty; the removal of a schedule a user has is refused
    // in its row.
    await admin.bringToFront();
    await admin.click(`button[aria-label="Edit ${CARD.id}"]`);
    await admin.waitForSelector('dialog[open] #edit-valid-from');
    await admin.$eval('#edit-valid-from', (i) => { i.value = ''; });
    await admin.click('dialog[open] button[type=submit]');
    await until(admin, () => !document.querySelector('dialog[open]'));
    await until(admin, (id) => !/^from /.test(document.querySelector(`tr[data-id="${id}"] td.rules`)?.textContent), CARD.id);
    await waitFor(`${CARD.id}'s start of validity gone at ${UNIT}`, async () =>
      (await unit.rules(CARD.id))?.rules === `${CARD.id}||${chosen.until}|cleaning|site`);
    await admin.click('button[aria-label="Remove schedule cleaning"]');
    await admin.waitForSelector('dialog.confirm[open]');
    await admin.click('dialog.confirm button.danger');
    await until(admin, () => /^Not removed: schedule cleaning is a user's/.test(
      document.querySelector('tr[data-schedule="cleaning"] .error')?.textContent));
    await shot(admin, 'people-schedules');
  });

  step('lets a viewer see the schedules and the rules, and change none', async () => {
    const context = await browser.createBrowserContext();
    const page = await watchedPage(context);
    await login(page, site.url, VIEWER.name, VIEWER.password);
    await openPage(page, 'people');
    await page.waitForSelector('tr[data-schedule="cleaning"]');
    await page.waitForSelector(`tr[data-id="${CARD.id}"] td.rules strong.schedule`);
    assert.equal(await page.$('form.schedule-form'), null);
    assert.equal(await page.$$eval('table.schedules button', (b) => b.length), 0);
    await context.close();
  });

  step('shows a forced door on its tile, and the events of the door contact in the Log, without a reload', async () => {
    await openPage(admin, 'doors');
    await admin.waitForSelector(`li.tile[data-unit="${UNIT}"][data-door="locked"]`);
    await admin.evaluate(() => { window.__sameDocument = true; });
    // The board's contact is wired to P10, open at level 1; the door is shut.
    await unit.boardctl(['door', 'wire', 'P10', '1']);
    await unit.boardctl(['param', '14106', 'P10']);
    await unit.daemon.waitLog('door contact on P10, open at level 1', `${UNIT}'s daemon to take its door contact`);
    await unit.boardctl(['door', 'open']);
    await until(admin, (u) => {
      const tile = document.querySelector(`li.tile[data-unit="${u}"]`);
      return tile?.dataset.door === 'forced' && tile.querySelector('.door-state').textContent === 'Forced open';
    }, UNIT);
    await shot(admin, 'doors-forced', false);
    // It stands out: not the colours of a locked door.
    const [forcedColour, forcedBorder] = await admin.$eval(`li.tile[data-unit="${UNIT}"]`, (tile) =>
      [getComputedStyle(tile.querySelector('.door-state')).backgroundColor, getComputedStyle(tile).boxShadow]);
    assert.notEqual(forcedColour, 'rgba(0, 0, 0, 0)');
    assert.notEqual(forcedBorder, 'none');
    await logPage.bringToFront();
    await logPage.select('#log-kind', 'forced');
    await logPage.click('form.filters button[type=submit]');
    await until(logPage, (u) => [...document.querySelectorAll('table.log tbody tr')]
      .some((tr) => tr.dataset.kind === 'forced' && tr.dataset.unit === u && tr.querySelector('.kind').textContent === 'door forced open'), UNIT);
    await unit.boardctl(['door', 'close']);
    await until(admin, (u) => document.querySelector(`li.tile[data-unit="${u}"]`)?.dataset.door === 'locked', UNIT);
    assert.equal(await admin.evaluate(() => window.__sameDocument), true);
    await logPage.select('#log-kind', 'closed');
    await logPage.click('form.filters button[type=submit]');
    await until(logPage, (u) => [...document.querySelectorAll('table.log tbody tr')]
      .some((tr) => tr.dataset.kind === 'closed' && tr.dataset.unit === u), UNIT);
  });

  step('sent the session\'s CSRF token with every change, broke no rule of the page\'s policy, threw no error', async () => {
    const changes = admin.apiRequests.filter((r) => r.method !== 'GET' && r.path !== '/api/login');
    assert.ok(changes.length >= 10, `${changes.length} changes made`);
    const tokens = new Set(changes.map((r) => r.csrf));
    assert.equal(tokens.size, 1, `the changes carried ${[...tokens].join(', ')}`);
    assert.match([...tokens][0], /^[0-9a-f]{32,}$/);
    for (const p of [admin, logPage]) {
      assert.deepEqual(await cspViolations(p), []);
      assert.deepEqual(p.problems, []);
    }
  });

  step('left door-site to stop cleanly after all that (in the sanitizer build: with no report)', async () => {
    await closeBrowser(browser);
    browser = null;
    const exit = await site.stop();
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.doesNotMatch(site.log(), /Sanitizer|runtime error:/);
  });
});
