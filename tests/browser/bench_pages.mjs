// A benchmark, not a test (CTest does not run it): what the console costs in headless Chromium
// with a large site. door-site on a broker of its own takes USERS users (one CSV import through
// the API) and EVENTS access events of one stand-in unit (published on the unit's events topic as
// an agent does, with mosquitto_pub); then, in Chromium:
//   - People: a fresh load of the page until its first 50 users are on screen;
//   - People: a search typed at once until its answer is on screen (the page waits 150 ms after
//     the last key before it asks; that wait is included);
//   - Log: a fresh load until its first 100 events are on screen;
//   - live: an event published to the broker until its row is on the Log's screen.
// Each is timed RUNS times; p50 and p99 are printed in milliseconds.
//
//   node bench_pages.mjs [--users N] [--events N] [--runs N]
// with the build's programs in the environment as for the tests (DOOR_SITE, DOOR_WWW; the unit's
// programs are not needed).
import { spawn } from 'node:child_process';
import {
  Broker, Site, closeBrowser, launchBrowser, login, removeTempDirs, waitFor, watchedPage,
} from './harness.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(`--${name}`);
  return at >= 0 ? Number(args[at + 1]) : fallback;
};
const USERS = option('users', 100000);
const EVENTS = option('events', 20000);
const RUNS = option('runs', 30);
const UNIT = 'bench';

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

function report(what, ms) {
  console.log(`${what.padEnd(58)} p50 ${percentile(ms, 50).toFixed(1).padStart(7)} ms   p99 ${percentile(ms, 99).toFixed(1).padStart(7)} ms   (${ms.length} runs)`);
}

// Publishes `lines` (one event each) on the stand-in unit's events topic, QoS 1.
function publish(port, lines) {
  return new Promise((resolve, reject) => {
    const p = spawn('mosquitto_pub', ['-h', '127.0.0.1', '-p', String(port), '-q', '1', '-t', `site/units/${UNIT}/events`, '-l'],
      { stdio: ['pipe', 'ignore', 'inherit'] });
    p.on('error', reject);
    p.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`mosquitto_pub: ${code}`))));
    p.stdin.end(`${lines.join('\n')}\n`);
  });
}

const event = (seq, time) => JSON.stringify({ unit: UNIT, epoch: '0123456789abcdef', seq, time, event: 'granted',
  id: (0x05000000 + (seq % USERS)).toString(16).toUpperCase().padStart(8, '0') });

const bin = { DOOR_SITE: process.env.DOOR_SITE, DOOR_WWW: process.env.DOOR_WWW };
if (!bin.DOOR_SITE || !bin.DOOR_WWW) throw new Error('set DOOR_SITE and DOOR_WWW (see the README)');
const broker = await new Broker().start();
const site = await new Site(bin, broker.port).start();
await site.addOperator('bench', 'admin', 'bench password');
const browser = await launchBrowser();
let page;
try {
  page = await watchedPage(browser.defaultBrowserContext());
  await login(page, site.url, 'bench', 'bench password');

  // The users: one import through the API (as the People page's CSV import sends it).
  const csv = ['id,name,secured', ...Array.from({ length: USERS }, (_, i) =>
    `${(0x05000000 + i).toString(16).toUpperCase().padStart(8, '0')},Person ${i} ${['Lobby', 'Garage', 'Front', 'Night'][i % 4]},false`)].join('\n');
  const t0 = Date.now();
  const imported = await page.evaluate(async (text) => {
    const session = await (await fetch('/api/session')).json();
    const res = await fetch('/api/users.csv', { method: 'POST', body: text,
      headers: { 'Content-Type': 'text/csv', 'X-CSRF-Token': session.csrf } });
    return res.json();
  }, csv);
  console.log(`imported ${JSON.stringify(imported)} in ${Date.now() - t0} ms`);

  const now = Math.floor(Date.now() / 1000);
  let seq = 0;
  const batch = [];
  for (let i = 0; i < EVENTS; i += 1) batch.push(event(++seq, now - (EVENTS - i)));
  await publish(broker.port, batch);
  await waitFor(`${EVENTS} events at door-site`, async () => {
    const n = await page.evaluate(async (unit) => (await (await fetch(`/api/events?unit=${unit}&limit=1`)).json()).events[0]?.seq, UNIT);
    return n === seq;
  }, 600000, 500);
  console.log(`site: ${USERS} users, ${EVENTS} events`);

  const time = async (fn) => { const start = performance.now(); await fn(); return performance.now() - start; };
  const people = [];
  const search = [];
  const logLoads = [];
  // Each run in a new tab (the session's cookie is the context's), closed after it: a tab keeps
  // one of the browser's six connections to door-site for its live stream.
  const main = page;
  for (let r = 0; r < RUNS; r += 1) {
    page = await watchedPage(browser.defaultBrowserContext());
    people.push(await time(async () => {
      await page.goto(`${site.url}#/people`);
      await page.waitForFunction(() => document.querySelectorAll('table.people tbody tr[data-id]').length === 50);
    }));
    const q = ['Lobby', 'Garage', 'Person 1', 'Night', 'Front', 'son 42'][r % 6];
    search.push(await time(async () => {
      await page.$eval('#people-search', (input, text) => {
        input.value = text;
        input.dispatchEvent(new Event('input'));
      }, q);
      await page.waitForFunction((text) => {
        const rows = [...document.querySelectorAll('table.people tbody td.name')];
        return rows.length > 0 && rows.every((td) => td.textContent.includes(text)) &&
          document.getElementById('people-status').textContent.includes('of');
      }, {}, q);
    }));
    logLoads.push(await time(async () => {
      await page.goto(`${site.url}#/log`);
      await page.waitForFunction(() => document.querySelectorAll('table.log tbody tr').length === 100);
    }));
    await page.close();
  }
  page = main;
  report('People: fresh load to the first 50 users on screen', people);
  report('People: a search typed at once to its answer on screen', search);
  report('Log: fresh load to the first 100 events on screen', logLoads);

  // Live: an event handed to the broker until its row is on the Log's screen (one clock: this
  // machine's). One mosquitto_pub takes a line per event, as an agent publishes each at once.
  await page.goto(`${site.url}#/log`);
  await page.waitForFunction(() => document.querySelectorAll('table.log tbody tr').length === 100);
  await page.evaluate(() => {
    window.__shown = [];
    new MutationObserver((records) => {
      for (const r of records) if (r.addedNodes.length) window.__shown.push(Date.now());
    }).observe(document.querySelector('table.log tbody'), { childList: true });
  });
  const publisher = spawn('mosquitto_pub', ['-h', '127.0.0.1', '-p', String(broker.port), '-q', '1',
    '-t', `site/units/${UNIT}/events`, '-l'], { stdio: ['pipe', 'ignore', 'inherit'] });
  const live = [];
  for (let r = 0; r < RUNS; r += 1) {
    const before = await page.evaluate(() => window.__shown.length);
    const sent = Date.now();
    publisher.stdin.write(`${event(++seq, Math.floor(sent / 1000))}\n`);
    await page.waitForFunction((n) => window.__shown.length > n, { polling: 10 }, before);
    live.push((await page.evaluate(() => window.__shown[window.__shown.length - 1])) - sent);
  }
  publisher.stdin.end();
  report('live: handed to the broker to its row on the Log', live);
} catch (e) {
  if (page) await page.screenshot({ path: 'bench-failed.png' });
  throw e;
} finally {
  await closeBrowser(browser);
  await site.stop();
  await broker.stop();
  removeTempDirs();
}
