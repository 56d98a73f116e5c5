// The client opened from the URL that the program prints: the launch token
// moves from the address bar into the tab's session storage, survives a
// reload, a malformed fragment is not taken, and quitting ends the program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  setup, openPage, pageProblems, axeViolations, screenshot, textIs, text, value,
  visible, until, recordActions, eventually,
} from './fixture.mjs';

const NO_ANSWER = 'Keine Antwort. Prüfe den Client und die Verbindung.';
const env = setup();

function stored(page) {
  return page.evaluate(() => sessionStorage.getItem('local-client'));
}

async function deviceShown(page) {
  await until(page, 'the device ID in "Meine Gerätekennung"',
    () => /^[A-Za-z0-9_-]{43}$/.test(document.getElementById('myKey')?.value || ''));
}

test('the printed URL opens the client, the token leaves the address bar and a reload keeps working', async () => {
  const page = await openPage(env.browser);
  const sent = recordActions(page);
  await page.goto(env.programs[0].url);
  await deviceShown(page);
  assert.equal(page.url(), env.programs[0].url.replace(/#.*$/, ''), 'the fragment is gone');
  // The tab's history: the blank start page and the client, no entry with the token.
  assert.equal(await page.evaluate(() => history.length), 2, 'no new history entry');
  assert.equal(await stored(page), env.programs[0].token);
  assert.equal(await page.getAttribute('html', 'data-mode'), 'client');
  assert.equal(await visible(page, 'quit'), true);
  assert.equal(await visible(page, 'pairing'), false, 'the pairing section belongs to the published page');
  assert.equal(sent[0].body.action, 'device');
  assert.ok(sent.every((s) => s.gate === env.programs[0].token));
  // At the first start there is no mailbox cache: the client opens on the direct route.
  await until(page, 'the direct route pressed', () => document.getElementById('direct').getAttribute('aria-pressed') === 'true');
  assert.equal(await page.getAttribute('#hub', 'aria-pressed'), 'false');
  assert.equal(await text(page, 'routeTitle'), 'Direkt 1:1 · SSH');
  await screenshot(page, 'client-start');

  // Only loopback in this namespace: nothing to receive on, and the card waits for an address.
  assert.deepEqual(await page.evaluate(() => [...document.getElementById('ips').options].map((o) => [o.textContent, o.value])),
    [['Keine Netzadresse verfügbar', '']]);
  assert.equal(await page.isDisabled('#listen'), true);
  assert.equal(await text(page, 'ipHint'), 'Prüfe deine Netzwerkverbindung und wähle „Aktualisieren“.');
  await page.click('#firstAction');
  await until(page, 'the card block open', () => !document.getElementById('sharing').hidden);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'shareIP');
  const key = await value(page, 'myKey');
  for (const [typed, card] of [['', ''], ['0.0.0.0', ''], ['10.1.2.3', `QV17-D1 ${key} 10.1.2.3`], [' fd00::5 ', `QV17-D1 ${key} fd00::5`],
    ['10.1.2.3:2343', '']]) {
    await page.fill('#shareIP', typed);
    assert.equal(await value(page, 'myCard'), card, JSON.stringify(typed));
    assert.equal(await page.isDisabled('#copyCard'), card === '');
    assert.equal(await page.getAttribute('#shareIP', 'aria-invalid'), String(card === ''));
  }
  await page.click('#shareCard');
  await until(page, 'the card block closed', () => document.getElementById('sharing').hidden);
  assert.deepEqual(await axeViolations(page), []);

  await page.reload();
  await deviceShown(page);
  assert.equal(await value(page, 'myKey'), key);
  assert.equal(await stored(page), env.programs[0].token);
  assert.equal(await text(page, 'who'), key.slice(0, 6) + '…' + key.slice(-6));
  assert.deepEqual(await pageProblems(page), []);
  await page.context().close();
});

test('a fragment of 47, 49 or upper-case characters is not taken as the token', async () => {
  const token = env.programs[0].token;
  const base = env.programs[0].url.replace(/#.*$/, '');
  for (const fragment of [token.slice(0, 47), token + 'a', token.toUpperCase()]) {
    const page = await openPage(env.browser, { allow: [/status of 404/] });
    const sent = recordActions(page);
    await page.goto(base + '#' + fragment);
    await textIs(page, 'status', NO_ANSWER);
    assert.equal(await value(page, 'myKey'), '');
    assert.equal(await stored(page), null, fragment.length + ' characters are not stored');
    assert.deepEqual(sent.map((s) => [s.body.action, s.gate]), [['device', '']], 'sent with the empty token');
    assert.deepEqual(await pageProblems(page), []);
    await page.context().close();
  }
});

test('a state reply that arrives after the route was switched again is dropped', async () => {
  const page = await openPage(env.browser);
  await page.goto(env.programs[0].url);
  await deviceShown(page);
  await textIs(page, 'line', 'Direktempfang aus');
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let holding = false;
  await page.route('**/rpc', async (route) => {
    if (route.request().postDataJSON()?.action === 'direct_state') {
      holding = true;
      await held;
    }
    await route.continue();
  });
  await page.click('#refresh');
  await eventually(() => holding, 'the direct state held');
  await textIs(page, 'line', 'Adressbuch …');
  // Meanwhile to the mailbox route; its server is not reachable from here.
  await page.click('#hub');
  await textIs(page, 'line', 'Offline');
  const mailbox = await page.evaluate(() => ['status', 'people', 'bookNote', 'scope']
    .map((id) => document.getElementById(id).textContent.trim()));
  release();
  await page.waitForTimeout(500);
  assert.equal(await text(page, 'line'), 'Offline', 'the late direct state is dropped');
  assert.equal(await page.getAttribute('#hub', 'aria-pressed'), 'true');
  assert.equal(await visible(page, 'receiver'), false);
  assert.deepEqual(await page.evaluate(() => ['status', 'people', 'bookNote', 'scope']
    .map((id) => document.getElementById(id).textContent.trim())), mailbox);
  await page.unroute('**/rpc');
  // Back to the direct route, remembered for the next start.
  await page.click('#direct');
  await textIs(page, 'line', 'Direktempfang aus');
  assert.deepEqual(await pageProblems(page), []);
  await page.context().close();
});

test('quitting ends the program and clears the token', async () => {
  const page = await openPage(env.browser);
  await page.goto(env.programs[0].url);
  await deviceShown(page);
  const sent = recordActions(page);
  await page.click('#quit');
  await until(page, 'the closing words', () =>
    document.body.textContent.trim() === 'Messenger beendet. Du kannst diesen Tab schließen.');
  assert.deepEqual(sent.at(-1).body, { action: 'quit' });
  assert.equal(await stored(page), null);
  assert.ok(await env.programs[0].process.exited(5000), 'the program ends after quitting');
  assert.equal(env.programs[0].process.child.exitCode, 0);
  assert.deepEqual(await pageProblems(page), []);
  await page.context().close();
});
