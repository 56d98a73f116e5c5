// The page as the server package publishes it: its pairing mode against a
// stand-in of the package's web interface.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchBrowser, openPage, pageProblems, axeViolations, screenshot, strangerKey, textIs, text, value, visible, shown,
  until, eventually,
} from './fixture.mjs';
import { PairServer } from './pair_server.mjs';

const REFUSED = 'Gib Name und vollständige Gerätekennung ein.';
let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function open(server, options = {}) {
  const page = await openPage(browser, options);
  await page.goto(server.url);
  return page;
}

async function clean(page, name) {
  assert.deepEqual(await axeViolations(page), [], `axe on ${name}`);
  assert.deepEqual(await pageProblems(page), [], `console and policy on ${name}`);
}

function downloads(page) {
  return page.evaluate(() => ['platforms', 'extras'].map((id) =>
    [...document.getElementById(id).querySelectorAll('a')].map((a) => [a.textContent.trim(), new URL(a.href).pathname.split('/').pop()])));
}

test('without the studio permission only the sign-in steps and the downloads show', async (t) => {
  const server = await new PairServer({ allowed: false }).start();
  t.after(() => server.stop());
  for (const width of [1280, 390]) {
    const page = await open(server, { width });
    await shown(page, 'signin');
    assert.equal(await visible(page, 'devices'), false);
    assert.equal(await visible(page, 'pairing'), true);
    assert.equal(await visible(page, 'quit'), false, 'the quit button belongs to the client');
    assert.equal(await visible(page, 'people'), false, 'the client block is hidden');
    assert.match(await text(page, 'signin'), /Zu m-oxa und zur Werkstatt →/);
    assert.equal(await page.getAttribute('#signin a[href]', 'href'), '../search/?studio=1');
    assert.equal(await page.locator('head link[rel="manifest"]').getAttribute('href'), 'manifest.webmanifest');
    const [platforms, extras] = await downloads(page);
    assert.deepEqual(platforms.filter((_, i) => i % 2 === 0).map(([label]) => label),
      ['Windows x64 ↓', 'Linux x64 ↓', 'Linux ARM64 ↓', 'Mac · Intel ↓', 'Mac · Apple-Chip ↓', 'Android · Test ↓']);
    assert.deepEqual(platforms.slice(0, 2),
      [['Windows x64 ↓', 'quorvel-messenger-0.1.1-windows-amd64.zip'], ['SHA-256', 'quorvel-messenger-0.1.1-windows-amd64.zip.sha256']]);
    assert.deepEqual(extras, [
      ['Server · Ubuntu ↓', 'quorvel-messenger-server-0.1.1.zip'], ['SHA-256', 'quorvel-messenger-server-0.1.1.zip.sha256'],
      ['Kopplungshilfe ↓', 'quorvel-messenger-kopplung-0.1.1.zip'], ['SHA-256', 'quorvel-messenger-kopplung-0.1.1.zip.sha256']]);
    await screenshot(page, 'pair-signin', [width]);
    await clean(page, 'sign-in ' + width);
    await page.context().close();
  }
  const state = server.requests.find((r) => r.path === '/api/orlix/studio/state');
  assert.equal(state.headers['x-quorvel-studio'], '1');
  assert.deepEqual(server.actions(), [], 'no device action without the permission');
});

test('pairing refuses incomplete keys, asks first, and revoking the last device empties the list', async (t) => {
  const laptop = strangerKey();
  const server = await new PairServer({ devices: [{ label: 'Laptop', key: laptop, expires: 1798761600 }] }).start();
  t.after(() => server.stop());
  const page = await open(server);
  await shown(page, 'devices');
  assert.equal(await visible(page, 'signin'), false);
  await until(page, 'the paired device listed', (key) => document.getElementById('deviceList').textContent.includes(key), laptop);
  const row = await text(page, 'deviceList');
  assert.match(row, /Laptop/);
  const expiry = await page.evaluate(() => new Date(1798761600 * 1000).toLocaleString('de-DE', { dateStyle: 'short', timeStyle: 'short' }));
  assert.ok(row.includes(laptop + ' · bis ' + expiry), row);
  await screenshot(page, 'pair-devices');
  await clean(page, 'device list');

  const key = strangerKey();
  // A pasted key that is too long is refused whole, never cut to one that
  // passes: "X" and a real key would otherwise pair the key without its end.
  const refused = ['X' + key, key.slice(0, 42), key + 'A', '+' + key.slice(1), key.slice(0, 42) + '/'];
  for (const bad of refused) {
    await page.fill('#pairKey', bad);
    assert.equal(await value(page, 'pairKey'), bad, 'the field keeps what was pasted');
    await page.fill('#deviceLabel', 'Tablet');
    await page.click('#pair');
    await textIs(page, 'pairNotice', REFUSED);
    await page.evaluate(() => { document.getElementById('pairNotice').textContent = ''; });
  }
  await page.fill('#pairKey', key);
  await page.fill('#deviceLabel', '   ');
  await page.click('#pair');
  await textIs(page, 'pairNotice', REFUSED);
  assert.equal(page.dialogs.length, 0, 'refused before asking');
  assert.deepEqual(server.actions().map((a) => a.action), ['devices'], 'nothing sent for a refused key');

  await page.fill('#deviceLabel', 'Tablet');
  page.answer = false;
  await page.click('#pair');
  await eventually(() => page.dialogs.length === 1, 'the confirmation');
  assert.deepEqual(page.dialogs, ['Nur eigene Geräte verbinden. Stimmt diese Kennung mit deinem Client überein?\n\n' + key]);
  assert.deepEqual(server.actions().map((a) => a.action), ['devices'], 'a declined confirmation sends nothing');
  assert.deepEqual([await value(page, 'pairKey'), await value(page, 'deviceLabel')], [key, 'Tablet']);

  server.failPair = 'Dieses Gerät ist schon gekoppelt.';
  page.answer = true;
  await page.click('#pair');
  await textIs(page, 'pairNotice', 'Dieses Gerät ist schon gekoppelt.');
  assert.deepEqual([await value(page, 'pairKey'), await value(page, 'deviceLabel')], [key, 'Tablet'], 'a failed pairing keeps the fields');

  server.failPair = null;
  await page.fill('#deviceLabel', '  Tablet ');
  await page.click('#pair');
  await textIs(page, 'pairNotice', 'Gerät gekoppelt. Wähle im Client „Aktualisieren“.');
  assert.deepEqual(server.actions().at(-1), { action: 'pair', key, label: 'Tablet' });
  const pairRequest = server.requests.at(-1);
  assert.equal(pairRequest.headers['x-quorvel-messenger'], '1');
  assert.deepEqual(Object.keys(pairRequest.body), ['action', 'key', 'label']);
  assert.deepEqual([await value(page, 'pairKey'), await value(page, 'deviceLabel')], ['', '']);
  assert.match(await text(page, 'deviceList'), /Tablet/);

  for (const [label, left] of [['Laptop', 1], ['Tablet', 0]]) {
    page.dialogs.length = 0;
    await page.locator('#deviceList').getByRole('button', { name: 'Zugriff entziehen' }).first().click();
    await textIs(page, 'pairNotice', 'Gerät getrennt.');
    assert.deepEqual(page.dialogs, [`Gerät „\u2068${label}\u2069“ vom Postfach trennen?`]);
    await until(page, `${left} devices left`, (left) =>
      document.getElementById('deviceList').querySelectorAll('button').length === left, left);
    await page.evaluate(() => { document.getElementById('pairNotice').textContent = ''; });
  }
  assert.deepEqual(server.devices, []);
  assert.deepEqual(server.actions().filter((a) => a.action === 'revoke').map((a) => a.key), [laptop, key]);
  await clean(page, 'after revoking');
});

test('a failed device list falls back to the sign-in steps with its message', async (t) => {
  const server = await new PairServer({ failDevices: 'Sitzung abgelaufen.' }).start();
  t.after(() => server.stop());
  const page = await open(server);
  await textIs(page, 'pairNotice', 'Sitzung abgelaufen.');
  await shown(page, 'signin');
  assert.equal(await visible(page, 'devices'), false);
  await clean(page, 'failed device list');
});

test('an unreachable web interface still shows the downloads', async (t) => {
  const server = await new PairServer({ unreachable: true }).start();
  t.after(() => server.stop());
  for (const width of [1280, 390]) {
    const page = await open(server, { width, allow: [/status of 503/] });
    await until(page, 'a notice', () => document.getElementById('pairNotice').textContent.trim() !== '');
    assert.equal(await visible(page, 'signin'), false);
    assert.equal(await visible(page, 'devices'), false);
    assert.equal(await visible(page, 'pairNotice'), true);
    const [platforms, extras] = await downloads(page);
    assert.equal(platforms.length + extras.length, 16, 'eight cards of two links');
    assert.equal(await visible(page, 'downloads'), true);
    await screenshot(page, 'pair-unreachable', [width]);
    await clean(page, 'unreachable ' + width);
    await page.context().close();
  }
});
