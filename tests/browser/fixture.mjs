// Starts the real messenger programs, the development mailbox server, network
// namespaces and Debian's chromium for the browser tests, and stops every one
// of them on every way out, by the id it was started with.
import { spawn, execFileSync } from 'node:child_process';
import { randomBytes, generateKeyPairSync } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';

const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));

export const UI_DIR = path.resolve(here, '../../ui');
export const SCREENSHOTS = process.env.QUORVEL_SCREENSHOTS || path.join(os.tmpdir(), 'quorvel-screenshots');
const AXE_SOURCE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_FLAGS = ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const URL_PATTERN = /^http:\/\/127\.0\.0\.1:(\d+)\/index\.html#([0-9a-f]{48})$/;

// Everything still running when the test process ends on a signal or a crash.
const running = new Set();
function stopAllNow() {
  for (const item of [...running].reverse()) {
    try { item.stopNow(); } catch { /* going down anyway */ }
  }
}
process.on('exit', stopAllNow);
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => { stopAllNow(); process.exit(1); });
}

function delay(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }

function waitExit(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    child.once('exit', () => { clearTimeout(timer); resolve(true); });
  });
}

// Reads the first line of a child's standard output, within a bounded time.
function firstLines(child, count, ms) {
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => finish(new Error('no start line within ' + ms + ' ms: ' + JSON.stringify(text))), ms);
    function finish(error) {
      clearTimeout(timer);
      child.stdout.off('data', onData);
      child.off('exit', onExit);
      if (error) reject(error); else resolve(text.split('\n').slice(0, count));
    }
    function onData(chunk) {
      text += chunk.toString();
      if (text.split('\n').length > count) finish(null);
    }
    function onExit(code) { finish(new Error('ended with ' + code + ' before its start line: ' + JSON.stringify(text))); }
    child.stdout.on('data', onData);
    child.on('exit', onExit);
  });
}

function track(item) {
  running.add(item);
  return () => running.delete(item);
}

// A child process that is ended by its own process id.
class Child {
  constructor(argv, env) {
    this.child = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.stderr = '';
    this.child.stderr.on('data', (chunk) => { this.stderr += chunk.toString(); });
    this.untrack = track(this);
  }

  get pid() { return this.child.pid; }
  get ended() { return this.child.exitCode !== null || this.child.signalCode !== null; }

  stopNow() {
    if (!this.ended) process.kill(this.child.pid, 'SIGKILL');
  }

  async stop(signal = 'SIGINT') {
    if (!this.ended) {
      process.kill(this.child.pid, signal);
      if (!await waitExit(this.child, 10000)) {
        process.kill(this.child.pid, 'SIGKILL');
        await waitExit(this.child, 10000);
      }
    }
    this.untrack();
  }

  exited(ms) { return waitExit(this.child, ms); }
}

// A network namespace of this test, with loopback up and, on request, one veth
// pair whose two ends both stay inside, each with one private address. The
// veth ends get no IPv6 link-local address: its duplicate check ends a second
// or so after the link is up, when the browser already runs, and chromium
// takes that address change for a new network and cuts the requests in flight
// (net::ERR_NETWORK_CHANGED).
export class Namespace {
  constructor(addresses = []) {
    this.id = (process.pid % 100000).toString(36) + randomBytes(2).toString('hex');
    this.name = 'qvb-' + this.id;
    this.untrack = track(this);
    ip('netns', 'add', this.name);
    this.ip('link', 'set', 'lo', 'up');
    if (addresses.length === 2) {
      const [a, b] = ['qa' + this.id, 'qb' + this.id];
      this.ip('link', 'add', a, 'type', 'veth', 'peer', 'name', b);
      for (const end of [a, b]) this.ip('link', 'set', end, 'addrgenmode', 'none');
      this.ip('addr', 'add', addresses[0] + '/24', 'dev', a);
      this.ip('addr', 'add', addresses[1] + '/24', 'dev', b);
      this.ip('link', 'set', a, 'up');
      this.ip('link', 'set', b, 'up');
    }
  }

  ip(...args) { return ip('-n', this.name, ...args); }

  // The command line that runs argv inside the namespace.
  wrap(argv) { return ['ip', 'netns', 'exec', this.name, ...argv]; }

  stopNow() {
    try { ip('netns', 'del', this.name); } catch { /* already gone */ }
  }

  stop() {
    this.stopNow();
    this.untrack();
  }
}

function ip(...args) {
  return execFileSync('ip', args, { stdio: ['ignore', 'pipe', 'pipe'], timeout: 10000 }).toString();
}

// One running messenger with a fresh configuration folder.
export class Messenger {
  static async start({ binary = process.env.QUORVEL_BINARY, ns = null, config = null } = {}) {
    const self = new Messenger();
    self.ownsConfig = config === null;
    self.config = config || fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-browser-'));
    self.profile = path.join(self.config, 'QUORVEL-Messenger');
    const env = { ...process.env, XDG_CONFIG_HOME: self.config };
    // The program dies with this process, whatever way it goes.
    const argv = ['setpriv', '--pdeathsig', 'SIGKILL', binary, '-headless'];
    self.process = new Child(ns ? ns.wrap(argv) : argv, env);
    try {
      const [line] = await firstLines(self.process.child, 1, 10000);
      const match = URL_PATTERN.exec(line);
      if (!match) throw new Error('unexpected start line: ' + JSON.stringify(line));
      self.url = line;
      self.port = Number(match[1]);
      self.token = match[2];
    } catch (error) {
      await self.stop();
      throw error;
    }
    return self;
  }

  async stop() {
    await this.process.stop();
    if (this.ownsConfig) fs.rmSync(this.config, { recursive: true, force: true });
  }
}

// The development mailbox server on a private copy of the test build's data
// folder: the same host key, an account state of its own.
export class MailboxServer {
  constructor(ns) {
    this.ns = ns;
    this.binary = process.env.QUORVEL_MAILBOX_SERVER;
    this.endpoint = process.env.QUORVEL_MAILBOX_ENDPOINT;
    this.data = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-mailbox-'));
    fs.copyFileSync(path.join(process.env.QUORVEL_MAILBOX_DATA, 'hostkey'), path.join(this.data, 'hostkey'));
  }

  // Pairs a device with a new account of that name; only while not serving.
  pair(deviceId, label) {
    return execFileSync(this.binary, ['pair', this.data, deviceId, label], { timeout: 10000 }).toString().trim();
  }

  async start(...flags) {
    this.process = new Child(['setpriv', '--pdeathsig', 'SIGKILL',
      ...this.ns.wrap([this.binary, 'serve', this.data, this.endpoint, ...flags])], process.env);
    const lines = await firstLines(this.process.child, 2, 10000);
    if (!lines[1].startsWith('listening ')) throw new Error('mailbox server did not start: ' + lines.join(' | '));
  }

  async stop() {
    if (this.process) await this.process.stop('SIGTERM');
    this.process = null;
  }

  async remove() {
    await this.stop();
    fs.rmSync(this.data, { recursive: true, force: true });
  }
}

// Debian's chromium, started through a small wrapper script that notes its
// process id, ties it to this process's life and, when a namespace is given,
// runs it inside (the debugging pipe survives "ip netns exec").
export async function launchBrowser(ns = null) {
  const wrapperDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-chromium-'));
  const executablePath = path.join(wrapperDir, 'chromium');
  const pidFile = path.join(wrapperDir, 'pid');
  const inside = ns ? `ip netns exec ${ns.name} ` : '';
  fs.writeFileSync(executablePath,
    `#!/bin/sh\necho $$ > ${pidFile}\nexec setpriv --pdeathsig SIGKILL ${inside}${CHROMIUM} "$@"\n`, { mode: 0o755 });
  const item = {
    stopNow() {
      try { process.kill(Number(fs.readFileSync(pidFile, 'utf8')), 'SIGKILL'); } catch { /* not started or gone */ }
      fs.rmSync(wrapperDir, { recursive: true, force: true });
    },
  };
  const untrack = track(item);
  let browser;
  try {
    browser = await chromium.launch({ executablePath, args: CHROMIUM_FLAGS, timeout: 30000 });
  } catch (error) {
    item.stopNow();
    untrack();
    throw error;
  }
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await Promise.race([close(), delay(10000)]);
    item.stopNow();
    untrack();
  };
  return browser;
}

// Opens a page in a fresh browser context and watches it for console errors,
// uncaught errors and content-security-policy violations. `allow` lists
// patterns of console errors that a test provokes on purpose; `clock` puts
// Playwright's controllable clock in place of the page's timers; `init` runs in
// the page before its scripts. Every page counts what its recorder hands
// over since its last start (window.__recordedBytes), for recordingHasData.
export async function openPage(browser, { width = 1280, height = 900, allow = [], clock = false, init = null } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, locale: 'de-DE', timezoneId: 'Europe/Berlin' });
  context.setDefaultTimeout(10000);
  if (clock) await context.clock.install();
  if (init) await context.addInitScript(init);
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__violations.push(event.violatedDirective + ' ' + event.blockedURI);
    });
    if (typeof window.MediaRecorder !== 'function') return;
    window.__recordedBytes = 0;
    const Recorder = window.MediaRecorder;
    window.MediaRecorder = class extends Recorder {
      constructor(...args) {
        super(...args);
        this.addEventListener('dataavailable', (event) => { window.__recordedBytes += event.data.size; });
      }
      start(...args) {
        window.__recordedBytes = 0;
        return super.start(...args);
      }
    };
  });
  const page = await context.newPage();
  page.problems = [];
  page.dialogs = [];
  page.answer = true;
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    const text = message.text();
    if (!allow.some((pattern) => pattern.test(text))) page.problems.push('console: ' + text);
  });
  page.on('pageerror', (error) => page.problems.push('uncaught: ' + error.message));
  page.on('dialog', async (dialog) => {
    page.dialogs.push(dialog.message());
    if (typeof page.answer === 'function' ? page.answer(dialog.message()) : page.answer) await dialog.accept();
    else await dialog.dismiss();
  });
  return page;
}

// The console errors, uncaught errors and policy violations seen so far.
export async function pageProblems(page) {
  let violations = [];
  try {
    violations = await page.evaluate(() => window.__violations || []);
  } catch { /* the page is gone */ }
  return [...page.problems, ...violations.map((v) => 'csp: ' + v)];
}

// axe-core's check of the page as it is now; the serious and critical
// violations, each as "rule: target …".
export async function axeViolations(page) {
  await page.evaluate(AXE_SOURCE);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => v.id + ': ' + v.nodes.map((n) => n.target.join(' ')).join(', '));
}

// The window sizes of the screenshots: a desktop window and a phone.
const SHOT_HEIGHTS = { 1280: 900, 390: 844 };

// Full-page screenshots of the page as it is now, as <name>-<width>.png, at
// each of the widths; the page is resized for each and given its own size
// back afterwards.
export async function screenshot(page, name, widths = [1280, 390]) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  const own = page.viewportSize();
  for (const width of widths) {
    const size = { width, height: width === own.width ? own.height : SHOT_HEIGHTS[width] ?? own.height };
    if (size.width !== page.viewportSize().width || size.height !== page.viewportSize().height) await page.setViewportSize(size);
    // Let layout and the players settle at the new size.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    await page.screenshot({ path: path.join(SCREENSHOTS, `${name}-${width}.png`), fullPage: true });
  }
  const now = page.viewportSize();
  if (now.width !== own.width || now.height !== own.height) await page.setViewportSize(own);
}

// A device ID of a device that does not run here.
export function strangerKey() {
  return generateKeyPairSync('ed25519').publicKey.export({ format: 'jwk' }).x;
}

export { delay };

// Waits until the running recording has handed over data. A test that ends a
// short recording waits for this first: on a loaded machine the camera's
// first frame can come later than the clip lasts, and a recording ended
// before its first encoded piece is empty, which the page rightly refuses
// ("Die Aufnahme konnte nicht gespeichert werden. Bitte erneut aufnehmen.").
export function recordingHasData(page) {
  return until(page, 'recorded data', () => window.__recordedBytes > 0, undefined, 30000);
}

// Waits, within a bounded time, until fn(arg) holds in the page; the error
// names what was awaited and what the status lines read at that moment.
export async function until(page, what, fn, arg, ms = 10000) {
  try {
    await page.waitForFunction(fn, arg, { timeout: ms, polling: 100 });
  } catch (error) {
    const lines = await page.evaluate(() => ['status', 'pairNotice', 'formError']
      .map((id) => id + '=' + JSON.stringify(document.getElementById(id)?.textContent ?? null)).join(' '))
      .catch(() => 'page gone');
    throw new Error(`${what}: not within ${ms} ms (${lines}; ${error.message.split('\n')[0]})`);
  }
}

// Waits until the element's trimmed text is exactly `expected`.
export function textIs(page, id, expected, ms) {
  return until(page, `#${id} reads ${JSON.stringify(expected)}`,
    ([id, expected]) => document.getElementById(id)?.textContent.trim() === expected, [id, expected], ms);
}

export function text(page, id) {
  return page.evaluate((id) => document.getElementById(id)?.textContent.trim() ?? null, id);
}

export function value(page, id) {
  return page.evaluate((id) => document.getElementById(id)?.value ?? null, id);
}

// Whether the element is rendered (not hidden by its attribute, its mode class
// or an ancestor).
export function visible(page, id) {
  return page.evaluate((id) => {
    const element = document.getElementById(id);
    return !!element && element.checkVisibility();
  }, id);
}

export function shown(page, id, yes = true, ms) {
  return until(page, `#${id} ${yes ? 'shown' : 'hidden'}`,
    ([id, yes]) => { const e = document.getElementById(id); return !!e && e.checkVisibility() === yes; }, [id, yes], ms);
}

// The /rpc documents that the page posts, in order.
export function recordActions(page) {
  const sent = [];
  page.on('request', (request) => {
    if (request.method() === 'POST' && new URL(request.url()).pathname === '/rpc') {
      sent.push({ body: JSON.parse(request.postData() || 'null'), gate: request.headers()['x-quorvel-messenger'] });
    }
  });
  return sent;
}

// Polls a condition of the test itself, within a bounded time.
export async function eventually(condition, what, ms = 10000) {
  const end = Date.now() + ms;
  while (!await condition()) {
    if (Date.now() > end) throw new Error(what + ': not within ' + ms + ' ms');
    await delay(50);
  }
}

// The hooks of a test file: one namespace (with the two given addresses on a
// veth pair, or loopback only), chromium inside it and `programs` messengers
// started in it; all stopped after the file's tests. The returned object is
// filled in before the first test runs.
export function setup({ addresses = [], programs = 1, binary = undefined } = {}) {
  const env = { programs: [] };
  before(async () => {
    env.ns = new Namespace(addresses);
    env.browser = await launchBrowser(env.ns);
    env.programs = await Promise.all(Array.from({ length: programs }, () => Messenger.start({ ns: env.ns, binary })));
  });
  after(async () => {
    await env.browser?.close();
    for (const program of env.programs) await program.stop();
    env.ns?.stop();
  });
  return env;
}
