// Steps of a user in the local client, shared by the flows.
import assert from 'node:assert/strict';
import { openPage, until, textIs, text, value, shown, recordActions, recordingHasData } from './fixture.mjs';

export const CONFIRMED = 'Eingang am Gerät bestätigt.';

// A name inside a question of the page, isolated for direction.
export const isolated = (text) => '\u2068' + text + '\u2069';

// Opens the client of a running messenger from its printed URL and waits for
// the first route to be online.
export async function openClient(browser, messenger, options = {}) {
  const page = await openPage(browser, options);
  page.sent = recordActions(page);
  await page.goto(messenger.url);
  await until(page, 'the device ID shown', () => /^[A-Za-z0-9_-]{43}$/.test(document.getElementById('myKey')?.value || ''));
  page.key = await value(page, 'myKey');
  return page;
}

export async function directOnline(page) {
  await until(page, 'the direct route online', () =>
    /^Direktempfang (aus|· Port 2343)$/.test(document.getElementById('line').textContent.trim()));
}

// Switches receiving on at the given local address through the page.
export async function listen(page, ip) {
  await directOnline(page);
  await openDevicePanel(page);
  const options = await page.evaluate(() => [...document.getElementById('ips').options].map((o) => o.value));
  assert.ok(options.includes(ip), `${ip} offered in ${options}`);
  assert.ok(!options.some((o) => o.startsWith('127.') || o === '::1'), `no loopback address in ${options}`);
  await page.selectOption('#ips', ip);
  page.dialogs.length = 0;
  await page.click('#listen');
  await textIs(page, 'status', `Empfang aktiv auf ${ip} · TCP 2343`);
  assert.deepEqual(page.dialogs,
    [`Direkten Empfang auf ${ip} für gespeicherte Geräte bis zum Ausschalten oder Beenden erlauben?`]);
  assert.equal(await text(page, 'direct'), 'Direkt 1:1 · Empfang an');
  assert.equal(await text(page, 'line'), 'Direktempfang · Port 2343');
  assert.equal(await page.getAttribute('#listen', 'data-on'), '1');
  assert.equal(await page.isDisabled('#ips'), true);
}

// Opens "Mein Gerät" unless it is open.
export async function openDevicePanel(page) {
  if (!await page.evaluate(() => document.getElementById('identity').open)) await page.click('#identity > summary');
  await until(page, '"Mein Gerät" open', () => document.getElementById('identity').open);
}

// Opens the own contact card for the selected address and returns its text.
export async function ownCard(page, ip) {
  await openDevicePanel(page);
  if (!await page.isVisible('#sharing')) await page.click('#shareCard');
  await shown(page, 'sharing');
  assert.equal(await value(page, 'shareIP'), ip);
  const card = await value(page, 'myCard');
  assert.equal(card, `QV17-D1 ${page.key} ${ip}`);
  return card;
}

// Adds a direct contact by pasting its card; the new conversation opens.
export async function addByCard(page, label, card) {
  await page.click('#add');
  await until(page, 'the contact form open', () => document.getElementById('contactForm').open);
  assert.equal(await text(page, 'contactHeading'), 'Kontakt hinzufügen');
  assert.equal(await text(page, 'keyLabel'), 'Gerätekennung');
  await page.fill('#label', label);
  await page.fill('#card', card.replace(/ /g, '\t  '));
  const [, id, ip] = card.split(' ');
  assert.deepEqual([await value(page, 'peerKey'), await value(page, 'ip')], [id, ip], 'the card fills key and address');
  page.dialogs.length = 0;
  await page.click('#save');
  await textIs(page, 'status', 'Kontakt gespeichert.');
  assert.deepEqual(page.dialogs,
    [`${isolated(label)} für Nachrichten freigeben?\n\n${ip} · ${id}\n\nVergleiche die vollständige Kennung vor dem Bestätigen.`]);
  await textIs(page, 'thread', label);
  await shown(page, 'compose');
}

// Records a clip of about `ms` milliseconds with the fake devices and waits
// for its preview; returns the preview's caption.
export async function recordClip(page, kind, ms) {
  const sends = sendCount(page);
  await page.click('#' + kind);
  await textIs(page, 'status', 'Aufnahme läuft · ' + (kind === 'audio' ? 'Mikrofon' : 'Kamera und Mikrofon'));
  await shown(page, 'recording');
  if (kind === 'video') await shown(page, 'live');
  await page.waitForTimeout(ms);
  await recordingHasData(page);
  await page.click('#stop');
  return preview(page, kind, sends);
}

function sendCount(page) {
  return page.sent.filter((s) => s.body.action === 'direct_send' || s.body.action === 'send').length;
}

export async function preview(page, kind, sends = sendCount(page)) {
  const player = kind === 'audio' ? 'audio' : 'video';
  await until(page, 'the preview', (player) => !!document.querySelector('#draft ' + player), player);
  await until(page, 'the preview status', () => /^Vorschau · \d+,\d s\. Nur „Senden“ überträgt die Aufnahme\.$/
    .test(document.getElementById('status').textContent.trim()));
  const caption = await text(page, 'draft');
  assert.match(caption, new RegExp(`VORSCHAU.*${kind === 'audio' ? 'Sprachnachricht' : 'Videonachricht'}.*\\d+(,\\d)? s · Noch nicht gesendet`, 's'));
  assert.equal(await page.isVisible('#recording'), false);
  assert.equal(await page.isVisible('#live'), false);
  for (const id of ['audio', 'video', 'hold']) assert.equal(await page.isVisible('#' + id), false, `#${id} hidden beside a draft`);
  // The preview is playable from its object address before anything is sent.
  const playable = await page.evaluate(async (player) => {
    const element = document.querySelector('#draft ' + player);
    if (element.readyState < 1) await new Promise((resolve) => element.addEventListener('loadedmetadata', resolve, { once: true }));
    return element.src.startsWith('blob:') && element.error === null;
  }, player);
  assert.ok(playable, 'the preview plays from a blob address');
  assert.equal(sendCount(page), sends, 'nothing is sent before "Senden"');
  return caption;
}

// The bubbles of the open conversation: [mine, text].
export function bubbles(page) {
  return page.evaluate(() => [...document.querySelectorAll('#feed article')]
    .map((a) => [a.classList.contains('mine'), a.textContent.trim()]));
}

// Presses Ctrl+Enter in the message field and waits for the receipt.
export async function sendWithKeys(page, done = CONFIRMED) {
  await page.focus('#body');
  await page.keyboard.press('Control+Enter');
  await textIs(page, 'status', done, 30000);
}

// Plays the newest received clip of the kind and waits until it runs.
export async function playNewest(page, kind) {
  const label = kind === 'audio' ? 'Sprache' : 'Video';
  const button = page.locator('#feed article', { hasText: label }).last().getByRole('button');
  assert.match(await button.textContent(), new RegExp(`^${label} · \\d+,\\d s ▶$`));
  await button.click();
  const player = kind === 'audio' ? 'audio' : 'video';
  await until(page, 'the received clip plays', (player) => {
    const element = [...document.querySelectorAll('#feed ' + player)].at(-1);
    if (!element) return false;
    if (element.paused) element.play().catch(() => {});
    return element.src.startsWith('blob:') && element.currentTime > 0 && element.error === null;
  }, player, 15000);
}

// Sizes that the page's design fixes, measured in the page as it is now:
// control heights, the message list's height beside drafts, the content width.
export function designProblems(page) {
  return page.evaluate(() => {
    const problems = [];
    const narrow = innerWidth <= 750;
    for (const e of document.querySelectorAll('button, select, input, textarea')) {
      if (!e.checkVisibility() || e.closest('#feed')) continue;
      const height = e.getBoundingClientRect().height;
      const least = e.id === 'edit' || e.id === 'remove' ? 38 : e.id === 'quit' && narrow ? 36 : 44;
      if (height < least - 0.5) problems.push(`#${e.id || e.tagName}: ${height.toFixed(1)} px high, at least ${least}`);
    }
    const feed = document.getElementById('feed');
    if (feed.checkVisibility()) {
      const height = feed.getBoundingClientRect().height;
      const video = !!document.querySelector('#draft video') || document.getElementById('live').checkVisibility();
      const audio = !!document.querySelector('#draft audio');
      let [low, high] = narrow ? [180, 330] : [195, 340];
      if (video) [low, high] = narrow ? [155, 160] : [118, 162];
      else if (audio && !narrow) [low, high] = [155, 235];
      if (height < low - 1 || height > high + 1) {
        problems.push(`#feed: ${height.toFixed(0)} px high${video ? ' beside video' : audio ? ' beside audio' : ''}, expected ${low} to ${high}`);
      }
    }
    const card = document.getElementById('myCard');
    if (card.checkVisibility() && card.scrollHeight > card.clientHeight + 1) problems.push('#myCard hides part of the card');
    const wider = document.documentElement.scrollWidth - innerWidth;
    if (wider > 0) problems.push(`the page is ${wider} px wider than the window`);
    const nav = document.getElementById('direct').parentElement.getBoundingClientRect();
    if (nav.width > Math.min(1200, innerWidth * 0.94) + 1) problems.push(`content ${nav.width.toFixed(0)} px wide`);
    return problems;
  });
}

// The address-book entry of that label (its accessible name starts with it).
export function entry(page, label) {
  return page.locator('#people').getByRole('button', { name: new RegExp(`^${label} `) });
}
