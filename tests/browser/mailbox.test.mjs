// The mailbox route against the development mailbox server: two paired
// devices save each other, exchange a text and a clip, and keep their cached
// address book when the server is gone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Namespace, Messenger, MailboxServer, launchBrowser, pageProblems, axeViolations, screenshot, textIs, text, value, until, shown } from './fixture.mjs';
import { openClient, recordClip, sendWithKeys, bubbles, playNewest, entry } from './client.mjs';

const STORED = 'Im Postfach gespeichert.';
let ns, browser, server, anna, bea;
before(async () => {
  ns = new Namespace();
  browser = await launchBrowser(ns);
  server = new MailboxServer(ns);
  const binary = process.env.QUORVEL_MAILBOX_BINARY;
  [anna, bea] = await Promise.all([Messenger.start({ ns, binary }), Messenger.start({ ns, binary })]);
});
after(async () => {
  await browser?.close();
  await anna?.stop();
  await bea?.stop();
  await server?.remove();
});

async function toMailbox(page, name) {
  await page.click('#hub');
  await until(page, 'the mailbox route online', () => document.getElementById('line').textContent.trim().startsWith('SSH · '));
  assert.equal(await text(page, 'line'), 'SSH · ' + server.endpoint);
  assert.equal(await page.getAttribute('#hub', 'aria-pressed'), 'true');
  assert.equal(await page.getAttribute('#direct', 'aria-pressed'), 'false');
  assert.equal(await text(page, 'who'), name);
  assert.equal(await text(page, 'bookNote'), 'Kontakte auf diesem Gerät gespeichert.');
  await textIs(page, 'status', 'Tauscht eure Postfachadressen aus und speichert euch gegenseitig.');
  assert.equal(await page.isVisible('#receiver'), false);
  await shown(page, 'copySite');
  const site = await value(page, 'mySite');
  assert.match(site, new RegExp(`^ssh://${server.endpoint.replace(/\./g, '\\.')}/u/[0-9a-f]{32}$`));
  assert.ok(page.sent.some((s) => s.body.action === 'startup' && s.body.direct === false), 'the route is remembered');
  return site;
}

async function addMailboxContact(page, label, address) {
  await page.click('#add');
  await until(page, 'the contact form open', () => document.getElementById('contactForm').open);
  assert.equal(await text(page, 'formMode'), 'Postfach');
  assert.equal(await text(page, 'keyLabel'), 'Postfachadresse');
  assert.equal(await page.isVisible('#ipLabel'), false);
  assert.equal(await page.isVisible('#cardLabel'), false);
  await page.fill('#label', label);
  await page.fill('#peerKey', address);
  await page.click('#save');
  await textIs(page, 'status', 'Kontakt gespeichert.');
  await textIs(page, 'thread', label);
}

test('paired devices save each other and exchange a text and a clip through the mailbox', { timeout: 150000 }, async () => {
  const a = await openClient(browser, anna);
  const b = await openClient(browser, bea, { width: 390 });
  server.pair(a.key, 'Anna');
  server.pair(b.key, 'Bea');
  await server.start();

  const siteA = await toMailbox(a, 'Anna');
  const siteB = await toMailbox(b, 'Bea');
  await screenshot(a, 'mailbox-empty');
  assert.deepEqual(await axeViolations(a), []);

  // Saved on one side only, the contact waits.
  await addMailboxContact(a, 'Bea', siteB);
  const idB = siteB.split('/u/')[1];
  assert.deepEqual(a.sent.filter((s) => s.body.action === 'add').map((s) => s.body), [{ action: 'add', label: 'Bea', id: idB }]);
  assert.match(await entry(a, 'Bea').textContent(), /Wartet · /);
  assert.equal(await a.isVisible('#compose'), false, 'no composer before both sides saved');
  assert.equal(await text(a, 'feed'), 'Warte auf die gegenseitige Freigabe. Gib dem Kontakt deine Postfachadresse.',
    'the conversation panel says why it stays empty');
  await screenshot(a, 'mailbox-waiting');

  // Saved by the bare mailbox ID on the other side, it is mutual there at once.
  await addMailboxContact(b, 'Anna', siteA.split('/u/')[1]);
  assert.match(await entry(b, 'Anna').textContent(), /Freigegeben · /);
  await shown(b, 'compose');

  // Once both sides saved each other, one refresh opens the composer.
  await a.click('#refresh');
  await textIs(a, 'status', 'Verlauf aktualisiert.');
  await until(a, 'the mutual entry', () => /Freigegeben/.test(document.getElementById('people').textContent));
  await shown(a, 'compose');

  await a.fill('#body', 'Hallo über das Postfach');
  await sendWithKeys(a, STORED);
  await until(b, 'the text arrives by the poll', () =>
    document.getElementById('feed').textContent.includes('Hallo über das Postfach'), undefined, 30000);
  await recordClip(b, 'video', 1200);
  await b.click('#send');
  await textIs(b, 'status', STORED, 30000);
  await until(a, 'the clip arrives by the poll', () =>
    [...document.querySelectorAll('#feed article')].some((m) => m.textContent.includes('Video')), undefined, 30000);
  await playNewest(a, 'video');
  assert.deepEqual((await bubbles(a)).map(([m]) => m), [true, false]);
  await screenshot(a, 'mailbox-conversation-anna');
  await screenshot(b, 'mailbox-conversation-bea');
  for (const page of [a, b]) {
    assert.deepEqual(await axeViolations(page), []);
    assert.deepEqual(await pageProblems(page), []);
  }

  // Without the server the cached address book stays, marked offline.
  await server.stop();
  await a.reload();
  await textIs(a, 'line', 'Offline', 30000);
  assert.equal(await text(a, 'bookNote'), 'Letzter lokaler Stand. Keine aktuelle Freigabeprüfung.');
  assert.match(await entry(a, 'Bea').textContent(), /Offline · /);
  assert.equal(await text(a, 'status'), 'Server nicht erreichbar. Deine gespeicherten Kontakte bleiben verfügbar.');
  assert.equal(await a.getAttribute('#hub', 'aria-pressed'), 'true', 'the next start follows the remembered route');
  await screenshot(a, 'mailbox-offline-book');
  await entry(a, 'Bea').click();
  await textIs(a, 'status', 'Lokal gespeicherte Adresse. Postfach gerade nicht verbunden.');
  assert.equal(await a.isVisible('#compose'), false);
  await screenshot(a, 'mailbox-offline-entry');
  assert.deepEqual(await axeViolations(a), []);
  assert.deepEqual(await pageProblems(a), []);
});
