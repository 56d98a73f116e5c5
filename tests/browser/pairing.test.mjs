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
  // Enter in the key field pairs, and adds no line break to the key.
  await page.press('#pairKey', 'Enter');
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

test('odd device entries keep the device management; names, empty list and download cards at both widths', async (t) => {
  const good = strangerKey();
  const devices = [null, { label: 'Bald', key: good, expires: 'bald' }, { label: 'Ohne Schlüssel', expires: 1798761600 },
    { label: 'Rechts\u202Elinks', key: strangerKey(), expires: 1798761600 }];
  const server = await new PairServer({ devices }).start();
  t.after(() => server.stop());
  const page = await open(server);
  await shown(page, 'devices');
  assert.equal(await visible(page, 'signin'), false, 'an expiry that is no number keeps the device management');
  assert.equal(await text(page, 'pairNotice'), '');
  const rows = await page.evaluate(() => [...document.querySelectorAll('#deviceList li')].map((li) => li.textContent.trim()));
  assert.equal(rows.length, 2, 'entries without a key are left out: ' + JSON.stringify(rows));
  assert.match(rows[0], new RegExp(`^Bald${good} · bis Zeit unbekannt`));
  // Each revoke button is named by its device.
  const names = await page.locator('#deviceList').getByRole('button').evaluateAll((buttons) =>
    buttons.map((b) => b.getAttribute('aria-label')));
  assert.deepEqual(names, ['Zugriff entziehen · Bald', 'Zugriff entziehen · Rechts\u202Elinks']);
  for (const width of [1280, 390]) {
    await page.setViewportSize({ width, height: width === 390 ? 844 : 900 });
    await page.fill('#pairKey', good);
    // The download cards of a row line up their checksum links, also where a name wraps.
    const misaligned = await page.evaluate(() => {
      const sums = [...document.querySelectorAll('#platforms a.sum')].map((a) => a.getBoundingClientRect());
      const archives = [...document.querySelectorAll('#platforms a:not(.sum)')].map((a) => a.getBoundingClientRect());
      return sums.filter((s, i) => sums.some((o, j) => j !== i && Math.abs(archives[j].top - archives[i].top) < 1
        && Math.abs(o.top - s.top) >= 1)).length;
    });
    assert.equal(misaligned, 0, `checksum links out of line at ${width}`);
    const key = await page.evaluate(() => {
      const e = document.getElementById('pairKey');
      return e.scrollHeight <= e.clientHeight + 1 && e.scrollWidth <= e.clientWidth + 1;
    });
    assert.ok(key, `the whole key in its field at ${width}`);
    await screenshot(page, 'pair-odd-devices', [width]);
  }
  server.devices = [];
  page.dialogs.length = 0;
  await page.locator('#deviceList').getByRole('button').first().click();
  await textIs(page, 'pairNotice', 'Gerät getrennt.');
  assert.equal(await text(page, 'deviceList'), 'Noch kein Gerät gekoppelt.');
  await screenshot(page, 'pair-no-devices', [390]);
  await clean(page, 'odd device entries');
});
