// The browser tests' harness: a whole site of real processes on this machine, and headless
// Chromium to look at its console.
//
// - a Mosquitto broker (the Debian package) on a free loopback port;
// - door-site (the build's program) on that broker, its console on another free loopback port,
//   its settings, database and log in a fresh temporary directory, operators made with its own
//   command line (`door-site operator add`, the password on standard input);
// - simulated units: a board server in a fresh root, doord-sim on it and door-agent-sim linking it
//   to the broker, as scripts/run --site starts them; boardctl drives them;
// - Debian's Chromium (found on PATH, or $CHROMIUM), driven over the DevTools protocol by
//   puppeteer-core with a fresh empty profile. Nothing here downloads a browser.
//
// Every child is started under `setpriv --pdeathsig KILL`, so none outlives the test process even
// when it is killed. Real processes take unknown time: each wait is for a condition (a log line,
// a listening port, a page state), bounded by a generous limit that only a failing test reaches.
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, openSync, closeSync, readFileSync, writeFileSync, chmodSync, existsSync, rmSync, statSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { tmpdir } from 'node:os';
import { delimiter, join } from 'node:path';
import { promisify } from 'node:util';

export const WAIT_LIMIT_MS = 30000;

const run = promisify(execFile);

// The programs of the build under test, named by the test's environment (CTest sets them).
export function programs() {
  const need = ['DOOR_SITE', 'BOARD_SERVER', 'DOORD_SIM', 'BOARDCTL', 'DOORTOOL_SIM', 'DOOR_AGENT_SIM', 'DOOR_WWW'];
  const missing = need.filter((n) => !process.env[n]);
  if (missing.length)
    throw new Error(`missing environment ${missing.join(', ')}: run the browser tests through ctest`);
  return Object.fromEntries(need.map((n) => [n, process.env[n]]));
}

const tempDirs = [];

// A fresh directory of the test's own; removeTempDirs() removes them all.
export function tempDir(prefix) {
  const dir = mkdtempSync(join(process.env.TMPDIR || tmpdir(), `door-browser-${prefix}-`));
  tempDirs.push(dir);
  return dir;
}

// Removes the test's directories (a failed run keeps them, for its logs).
export function removeTempDirs() {
  for (const dir of tempDirs.splice(0)) rmSync(dir, { recursive: true, force: true, maxRetries: 5 });
}

// Checks `predicate` (sync or async) every `stepMs` until it gives a truthy value (returned) or
// `limitMs` has passed (throws, naming `what`).
export async function waitFor(what, predicate, limitMs = WAIT_LIMIT_MS, stepMs = 50) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() >= deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, stepMs));
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function portAccepts(port) {
  return new Promise((resolve) => {
    const socket = connect({ port, host: '127.0.0.1' });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

function readText(path) {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return '';
  }
}

// A child process whose standard output and error are appended to `log`; it dies with us.
class Child {
  constructor(argv, log, env = {}) {
    this.log = log;
    const fd = openSync(log, 'a');
    this.proc = spawn('setpriv', ['--pdeathsig', 'KILL', '--', ...argv], {
      stdio: ['ignore', fd, fd], env: { ...process.env, ...env },
    });
    closeSync(fd);
    this.exited = null;
    this.proc.on('exit', (code, signal) => { this.exited = { code, signal }; });
    this.proc.on('error', (e) => { this.exited = { code: -1, signal: null, error: e }; });
  }

  text() {
    return readText(this.log);
  }

  running() {
    return this.exited === null;
  }

  // SIGTERM, then SIGKILL after a bound; resolves once it has exited.
  async stop() {
    if (!this.running()) return this.exited;
    const ended = new Promise((resolve) => this.proc.once('exit', resolve));
    this.proc.kill('SIGTERM');
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), WAIT_LIMIT_MS);
    await ended;
    clearTimeout(timer);
    return this.exited;
  }

  async waitLog(text, what) {
    await waitFor(what || `"${text}" in ${this.log}`, () => {
      if (!this.running()) throw new Error(`${this.log}: the process ended (${JSON.stringify(this.exited)}):\n${this.text()}`);
      return this.text().includes(text);
    });
  }
}

export class Broker {
  async start() {
    this.dir = tempDir('broker');
    this.port = await freePort();
    const conf = join(this.dir, 'mosquitto.conf');
    const lines = [`listener ${this.port} 127.0.0.1`, 'allow_anonymous true', 'max_queued_messages 0',
      'persistence false', 'log_dest stderr', 'log_type error', 'log_type warning'];
    if (process.getuid?.() === 0) lines.push('user root');
    writeFileSync(conf, `${lines.join('\n')}\n`);
    this.child = new Child(['mosquitto', '-c', conf], join(this.dir, 'mosquitto.log'));
    await waitFor('the broker to listen', async () => {
      if (!this.child.running()) throw new Error(`mosquitto ended:\n${this.child.text()}`);
      return portAccepts(this.port);
    });
    return this;
  }

  async stop() {
    if (this.child) await this.child.stop();
  }
}

export class Site {
  constructor(bin, brokerPort) {
    this.bin = bin;
    this.brokerPort = brokerPort;
  }

  async start() {
    this.dir = tempDir('site');
    this.httpPort = await freePort();
    this.config = join(this.dir, 'site.conf');
    writeFileSync(this.config, [
      `broker_port=${this.brokerPort}`, 'prefix=site', 'client_id=door-site-browser-test',
      `database=${join(this.dir, 'site.db3')}`, `control_socket=${join(this.dir, 'control.sock')}`,
      `http_listen=127.0.0.1:${this.httpPort}`, `http_root=${this.bin.DOOR_WWW}`, '',
    ].join('\n'));
    chmodSync(this.config, 0o600);
    this.child = new Child([this.bin.DOOR_SITE, '--config', this.config, 'serve'], join(this.dir, 'site.log'));
    await this.child.waitLog('users reconciled', 'door-site to reconcile with the broker');
    await waitFor('door-site to listen for HTTP', async () => {
      if (!this.child.running()) throw new Error(`door-site ended:\n${this.child.text()}`);
      return portAccepts(this.httpPort);
    });
    return this;
  }

  get url() {
    return `http://127.0.0.1:${this.httpPort}/`;
  }

  log() {
    return this.child ? this.child.text() : '';
  }

  // `door-site --config ... ARGS`, `input` on its standard input. Result: its standard output.
  async cli(args, input = '') {
    return new Promise((resolve, reject) => {
      const p = execFile(this.bin.DOOR_SITE, ['--config', this.config, ...args], { timeout: WAIT_LIMIT_MS },
        (err, stdout, stderr) => (err ? reject(new Error(`door-site ${args.join(' ')}: ${err.message}\n${stderr}`)) : resolve(stdout)));
      p.stdin.end(input);
    });
  }

  async addOperator(name, role, password) {
    await this.cli(['operator', 'add', name, '--role', role], `${password}\n`);
  }

  // Result: how it ended ({code, signal}), or undefined when it was not started.
  async stop() {
    return this.child ? this.child.stop() : undefined;
  }
}

// One simulated unit of the site: board server, daemon (hold time 2 s, the 13.56 MHz reader) and
// agent; with `daemon` false the board and the agent only (doortool then has the reader).
export class Unit {
  constructor(bin, brokerPort, name, { daemon = true } = {}) {
    this.bin = bin;
    this.brokerPort = brokerPort;
    this.name = name;
    this.withDaemon = daemon;
  }

  async start() {
    this.dir = tempDir(`unit-${this.name}`);
    this.root = join(this.dir, 'root');
    mkdirSync(this.root);
    this.board = new Child([this.bin.BOARD_SERVER, '--root', this.root], join(this.dir, 'board.log'));
    await waitFor('the board server', async () => {
      if (!this.board.running()) throw new Error(`board-server ended:\n${this.board.text()}`);
      try {
        await this.boardctl(['params']);
        return true;
      } catch {
        return false;
      }
    });
    for (const [name, value] of [['14100', '3'], ['14101', '2'], ['14102', '0'], ['14103', '0']])
      await this.boardctl(['param', name, value]);
    const etc = join(this.root, 'etc', 'door-agent');
    mkdirSync(etc, { recursive: true, mode: 0o700 });
    const agentConf = join(etc, 'agent.conf');
    writeFileSync(agentConf, `broker_port=${this.brokerPort}\nunit=${this.name}\nprefix=site\n`);
    chmodSync(agentConf, 0o600);
    for (const d of ['var/lib/door-agent', 'run']) mkdirSync(join(this.root, d), { recursive: true });
    const env = { DOORD_BOARD_ROOT: this.root };
    if (this.withDaemon) {
      this.daemon = new Child([this.bin.DOORD_SIM], join(this.dir, 'daemon.log'), env);
      await this.daemon.waitLog('successful!!! \n', `${this.name}'s daemon to make its door socket`);
    }
    this.agent = new Child([this.bin.DOOR_AGENT_SIM], join(this.dir, 'agent.log'), env);
    await this.agent.waitLog('users in sync', `${this.name}'s agent to sync with the site`);
    return this;
  }

  async boardctl(words) {
    const { stdout } = await run(this.bin.BOARDCTL, ['--root', this.root, ...words], { timeout: WAIT_LIMIT_MS });
    return stdout;
  }

  // Runs doortool-sim on the board (its settings: the agent's). Result: its standard output.
  async doortool(args) {
    const { stdout } = await run(this.bin.DOORTOOL_SIM, args,
      { timeout: WAIT_LIMIT_MS, env: { ...process.env, DOORD_BOARD_ROOT: this.root } });
    return stdout;
  }

  async status() {
    return JSON.parse(await this.boardctl(['status']));
  }

  // The rows of card ID `id` in the unit's user table (the table the daemon looks up), or null
  // when the table cannot be read now (not made yet, or mid-write).
  async userRows(id) {
    if (!/^[0-9A-Fa-f]{8,20}$/.test(id)) throw new Error(`not a card ID: ${id}`);
    const db = join(this.root, 'usrdata', 'userdb.db3');
    if (!existsSync(db)) return null;
    try {
      const { stdout } = await run('sqlite3', ['-readonly', '-cmd', '.timeout 1000', db,
        `SELECT count(*) FROM userinfo WHERE ID = '${id}'`], { timeout: WAIT_LIMIT_MS });
      return /^\d+$/.test(stdout.trim()) ? Number(stdout.trim()) : null;
    } catch {
      return null;
    }
  }

  // The unit's own rules of card ID `id` and the site's schedules there, as sqlite3 prints them
  // ("ID|valid_from|valid_until|schedule|set_by" and "name|set_by|days|start_min|end_min" lines),
  // or null when the tables cannot be read now.
  async rules(id) {
    if (!/^[0-9A-Fa-f]{8,20}$/.test(id)) throw new Error(`not a card ID: ${id}`);
    const db = join(this.root, 'usrdata', 'userdb.db3');
    if (!existsSync(db)) return null;
    try {
      const { stdout } = await run('sqlite3', ['-readonly', '-cmd', '.timeout 1000', db,
        `SELECT * FROM door_rules WHERE ID = '${id}'`], { timeout: WAIT_LIMIT_MS });
      const { stdout: schedules } = await run('sqlite3', ['-readonly', '-cmd', '.timeout 1000', db,
        "SELECT * FROM door_schedules WHERE set_by = 'site' ORDER BY name"], { timeout: WAIT_LIMIT_MS });
      return { rules: stdout.trim(), schedules: schedules.trim() };
    } catch {
      return null;
    }
  }

  async hasUser(id) {
    return (await this.userRows(id)) === 1;
  }

  // How often the door relay has switched on so far (`boardctl events`: TIME_US SIGNAL VALUE).
  async relayOpenings() {
    const out = await this.boardctl(['events']);
    return out.split('\n').map((l) => l.trim().split(/\s+/))
      .filter((w) => w[1] === 'door_relay' && w[2] === '1').length;
  }

  logs() {
    return ['board', 'daemon', 'agent'].filter((k) => this[k])
      .map((k) => `--- ${this.name} ${k} ---\n${this[k].text().split('\n').slice(-30).join('\n')}`).join('\n');
  }

  async stop() {
    for (const k of ['agent', 'daemon', 'board']) if (this[k]) await this[k].stop();
  }
}

// The system's Chromium: $CHROMIUM, or chromium (Debian) / chromium-browser on PATH.
export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = join(dir, name);
      try {
        if (statSync(p).isFile()) return p;
      } catch {
        /* not here */
      }
    }
  }
  throw new Error('no Chromium found: install Debian\'s chromium (scripts/setup does) or set CHROMIUM');
}

export async function launchBrowser() {
  let puppeteer;
  try {
    puppeteer = (await import('puppeteer-core')).default;
  } catch (e) {
    throw new Error(`puppeteer-core is not installed: run "npm ci" in tests/browser (scripts/setup does): ${e.message}`);
  }
  const profile = tempDir('chromium-profile');
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--user-data-dir=${profile}`, '--remote-debugging-pipe'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({
    executablePath: chromiumPath(), ignoreDefaultArgs: true, args, pipe: true,
    defaultViewport: { width: 1280, height: 860 }, protocolTimeout: WAIT_LIMIT_MS * 2,
  });
  browser.profileDir = profile;
  return browser;
}

// Closes the browser (its profile is one of the test's directories).
export async function closeBrowser(browser) {
  await browser.close();
}

// A page that records what must never happen on the console: a script dialog (an injected
// alert), a Content-Security-Policy violation (an inline script or style the policy blocked), an
// uncaught error; and every request it makes to the API (method, path, CSRF header).
export async function watchedPage(context) {
  const page = await context.newPage();
  page.problems = [];
  page.dialogs = [];
  page.apiRequests = [];
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (url.pathname.startsWith('/api/'))
      page.apiRequests.push({ method: r.method(), path: url.pathname, csrf: r.headers()['x-csrf-token'] });
  });
  page.on('dialog', async (d) => {
    page.dialogs.push(d.message());
    await d.dismiss();
  });
  page.on('pageerror', (e) => page.problems.push(`page error: ${e.message}`));
  await page.evaluateOnNewDocument(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__cspViolations = window.__cspViolations || [];
      window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  page.setDefaultTimeout(WAIT_LIMIT_MS);
  return page;
}

export async function cspViolations(page) {
  return page.evaluate(() => window.__cspViolations || []);
}

// Logs in on the console's login form and waits for the first page.
export async function login(page, url, name, password) {
  await page.goto(url, { waitUntil: 'domcontentloaded' });
  await page.waitForSelector('#login-form', { visible: true });
  await page.type('#login-name', name);
  await page.type('#login-password', password);
  await Promise.all([
    page.waitForSelector('#nav', { visible: true }),
    page.click('#login-form button[type=submit]'),
  ]);
  await page.waitForSelector('#live[data-state="open"]');
}
