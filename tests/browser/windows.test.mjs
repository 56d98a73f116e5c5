// The Windows program, run under wine with the stand-in security layer (wine
// keeps no access lists), driven from chromium on Linux: the printed URL opens
// the client, the launch token moves into the tab, the device panel shows the
// key kept under AppData and switches receiving on at an address that the
// Windows interface list reports, texts go both ways with a Linux instance's
// page, and quitting from the page ends the program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createPrivateKey, createPublicKey } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  Namespace, Messenger, launchBrowser, openPage, pageProblems, screenshot, until, text, value, visible,
  recordActions,
} from './fixture.mjs';
import { openClient, listen, ownCard, addByCard, sendWithKeys, bubbles } from './client.mjs';

const WINE = '/usr/lib/wine/wine64';
const WINESERVER = '/usr/lib/wine/wineserver';
const STANDIN = path.join(process.env.QUORVEL_WINDOWS_PROGRAMS || '', 'quorvel-messenger-standin.exe');
const URL_PATTERN = /^http:\/\/127\.0\.0\.1:(\d+)\/index\.html#([0-9a-f]{48})$/;
const CLOSED = 'Messenger beendet. Du kannst diesen Tab schließen.';
const [IP_A, IP_B] = ['10.23.47.1', '10.23.47.2'];

// A wine prefix of this file, booted inside the namespace so that every wine
// process of it (the program and wine's own services) sees the namespace's
// interfaces; its processes are ended through its own wineserver.
class WinePrefix {
  constructor(ns) {
    this.ns = ns;
    this.root = fs.mkdtempSync(path.join(process.env.QUORVEL_WINE_ROOT || os.tmpdir(), 'quorvel-wine-browser-'));
    this.env = { ...process.env, WINEPREFIX: path.join(this.root, 'prefix'), WINEDEBUG: '-all' };
    this.onExit = () => this.stopNow();
    process.on('exit', this.onExit);
    execFileSync('setpriv', ['--pdeathsig', 'SIGKILL', ...ns.wrap([WINE, 'wineboot', '-i'])],
      { env: this.env, stdio: 'ignore', timeout: 120000 });
    const users = path.join(this.env.WINEPREFIX, 'drive_c', 'users');
    const roaming = fs.readdirSync(users).filter((user) => user !== 'Public')
      .map((user) => path.join(users, user, 'AppData', 'Roaming')).filter((folder) => fs.existsSync(folder));
    assert.equal(roaming.length, 1, 'one user folder in ' + users);
    this.profile = path.join(roaming[0], 'QUORVEL-Messenger');
  }

  stopNow() {
    try {
      execFileSync(WINESERVER, ['-k'], { env: this.env, stdio: 'ignore', timeout: 30000 });
    } catch { /* no server running */ }
    fs.rmSync(this.root, { recursive: true, force: true });
  }

  stop() {
    this.stopNow();
    process.off('exit', this.onExit);
  }
}

// The stand-in program with -headless in the namespace; resolves once it has
// printed its URL (the console writes CR LF).
function startWindowsProgram(prefix) {
  const child = spawn('setpriv', ['--pdeathsig', 'SIGKILL', ...prefix.ns.wrap([WINE, STANDIN, '-headless'])],
    { env: prefix.env, cwd: prefix.root, stdio: ['ignore', 'pipe', 'pipe'] });
  const program = { child, stdout: '', stderr: '' };
  child.stderr.on('data', (chunk) => { program.stderr += chunk.toString(); });
  program.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => fail('no URL within 60 s'), 60000);
    function fail(why) {
      clearTimeout(timer);
      if (child.exitCode === null && child.signalCode === null) process.kill(child.pid, 'SIGKILL');
      reject(new Error(why + ': ' + JSON.stringify(program.stdout) + ' ' + JSON.stringify(program.stderr)));
    }
    const early = (code) => fail('ended with ' + code + ' before its URL');
    child.once('exit', early);
    child.stdout.on('data', (chunk) => {
      program.stdout += chunk.toString();
      const end = program.stdout.indexOf('\n');
      if (end < 0 || program.url) return;
      const line = program.stdout.slice(0, end).replace(/\r$/, '');
      const match = URL_PATTERN.exec(line);
      if (!match) return fail('unexpected first line');
      clearTimeout(timer);
      child.off('exit', early);
      Object.assign(program, { url: line, token: match[2] });
      resolve(program);
    });
  });
}

// The first line that a TCP peer in the namespace reads from the address on
// the direct port.
function sshBanner(ns, ip) {
  return execFileSync('timeout', ['10', ...ns.wrap(['bash', '-c', `exec 3<>/dev/tcp/${ip}/2343 && head -n 1 <&3`])],
    { stdio: ['ignore', 'pipe', 'ignore'] }).toString();
}

// The device ID that the 32-byte seed of an "identity" file stands for.
function deviceIdOfSeed(seed) {
  const pkcs8 = Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), seed]);
  return createPublicKey(createPrivateKey({ key: pkcs8, format: 'der', type: 'pkcs8' })).export({ format: 'jwk' }).x;
}

const env = {};
before(async () => {
  env.ns = new Namespace([IP_A, IP_B]);
  env.prefix = new WinePrefix(env.ns);
  env.browser = await launchBrowser(env.ns);
  [env.program, env.linux] = await Promise.all([startWindowsProgram(env.prefix), Messenger.start({ ns: env.ns })]);
});
after(async () => {
  await env.browser?.close();
  await env.linux?.stop();
  if (env.program && env.program.child.exitCode === null && env.program.child.signalCode === null) {
    process.kill(env.program.child.pid, 'SIGKILL');
  }
  env.prefix?.stop();
  env.ns?.stop();
});

test('the printed URL opens the client of the Windows program with its key from AppData', async () => {
  const { url, token } = env.program;
  const page = await openPage(env.browser);
  const sent = recordActions(page);
  env.page = Object.assign(page, { sent });
  await page.goto(url);
  await until(page, 'the device ID in "Meine Gerätekennung"',
    () => /^[A-Za-z0-9_-]{43}$/.test(document.getElementById('myKey')?.value || ''), undefined, 20000);

  // Client mode, the token in the tab and out of the address bar and history.
  assert.equal(await page.getAttribute('html', 'data-mode'), 'client');
  assert.equal(page.url(), url.replace(/#.*$/, ''));
  assert.equal(await page.evaluate(() => history.length), 2);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('local-client')), token);
  assert.equal(await visible(page, 'quit'), true);
  assert.equal(await visible(page, 'pairing'), false);
  assert.equal(sent[0].body.action, 'device');
  assert.ok(sent.every((s) => s.gate === token), 'every action carries the launch token');

  // The key that the page shows is the one kept in the profile under AppData.
  page.key = await value(page, 'myKey');
  env.seed = fs.readFileSync(path.join(env.prefix.profile, 'identity'));
  assert.equal(env.seed.length, 32);
  assert.equal(deviceIdOfSeed(env.seed), page.key);
  assert.equal(await text(page, 'who'), page.key.slice(0, 6) + '…' + page.key.slice(-6));

  // Receiving on at an address of the namespace's veth pair, as the Windows
  // interface list reports it (loopback is not offered), and the card for it.
  await listen(page, IP_A);
  await ownCard(page, IP_A);
  await screenshot(page, 'windows-client-receiving');
  assert.ok(sent.some((s) => s.body.action === 'direct_listen' && s.body.ip === IP_A));
  assert.match(sshBanner(env.ns, IP_A), /^SSH-2\.0-/, 'the receiver answers on port 2343');
  assert.deepEqual(await pageProblems(page), []);
});

test('texts travel both ways between the Windows page and a Linux one', { timeout: 120000 }, async () => {
  const windows = env.page;
  const linux = await openClient(env.browser, env.linux);
  await listen(linux, IP_B);
  const windowsCard = await ownCard(windows, IP_A);
  const linuxCard = await ownCard(linux, IP_B);
  await addByCard(windows, 'Linux', linuxCard);
  await addByCard(linux, 'Windows', windowsCard);

  // Each side's "ok" comes only with the other's receipt; "Aktualisieren" on
  // the other side shows it without waiting for the poll.
  for (const [from, to, words] of [[windows, linux, 'Grüße aus Wine'], [linux, windows, 'Antwort aus Linux']]) {
    await from.fill('#body', words);
    await sendWithKeys(from);
    await to.click('#refresh');
    await until(to, `"${words}" arrives`, (words) =>
      [...document.querySelectorAll('#feed article')].some((m) => m.textContent.includes(words)), words, 20000);
  }
  assert.deepEqual((await bubbles(windows)).map(([mine]) => mine), [true, false]);
  await screenshot(windows, 'windows-conversation');
  for (const page of [windows, linux]) assert.deepEqual(await pageProblems(page), []);
  await linux.context().close();
});

test('quitting from the page ends the wine process and keeps its profile', async () => {
  const page = env.page;
  const { url } = env.program;
  await page.click('#quit');
  await until(page, 'the closing words', (closed) => document.body.textContent.trim() === closed, CLOSED);
  assert.deepEqual(page.sent.at(-1).body, { action: 'quit' });
  assert.equal(await page.evaluate(() => sessionStorage.getItem('local-client')), null);
  let timer;
  const ended = await Promise.race([env.program.exited, new Promise((resolve) => { timer = setTimeout(resolve, 20000); })]);
  clearTimeout(timer);
  assert.deepEqual(ended, { code: 0, signal: null }, 'the wine process ends with status 0 after quitting');
  assert.equal(env.program.stdout.replace(/\r\n/g, '\n'), url + '\n', 'the URL is the only line');
  assert.equal(env.program.stderr, '');
  assert.deepEqual(await pageProblems(page), []);
  assert.deepEqual(fs.readFileSync(path.join(env.prefix.profile, 'identity')), env.seed);
  // The instance lock file stays; its lock ended with the process.
  assert.deepEqual(fs.readdirSync(env.prefix.profile).sort(), ['direct', 'identity', 'instance.lock']);
  await page.context().close();
});
