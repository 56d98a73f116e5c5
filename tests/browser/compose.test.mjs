// The composer on its own: hold-to-talk, discarding, the 42-second stop, a
// clip over the byte limit, a hidden tab, and a send in flight that holds the
// conversation. One device; its contacts are devices that do not run here.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup, pageProblems, axeViolations, screenshot, strangerKey, textIs, text, until, shown, eventually, recordingHasData } from './fixture.mjs';
import { openClient, directOnline, preview, designProblems, entry } from './client.mjs';

const env = setup();

// Runs in the page before its scripts: keeps every media track that the page
// obtains, and can make the recorder deliver one piece over the byte limit.
function instrument() {
  window.__tracks = [];
  window.__bigClip = false;
  // While set, the devices are granted only when the test resolves it, as if
  // the browser still asked the user.
  window.__permission = null;
  const devices = navigator.mediaDevices;
  const getUserMedia = devices.getUserMedia.bind(devices);
  devices.getUserMedia = async (constraints) => {
    if (window.__permission) await window.__permission;
    const stream = await getUserMedia(constraints);
    window.__tracks.push(...stream.getTracks());
    return stream;
  };
  const Recorder = window.MediaRecorder;
  window.MediaRecorder = class extends Recorder {
    start(...args) {
      super.start(...args);
      if (window.__bigClip) {
        setTimeout(() => this.dispatchEvent(new BlobEvent('dataavailable',
          { data: new Blob([new Uint8Array(5200001)], { type: this.mimeType }) })), 400);
      }
    }
  };
}

function devicesReleased(page) {
  return until(page, 'camera and microphone released', () =>
    window.__tracks.length > 0 && window.__tracks.every((track) => track.readyState === 'ended'));
}

const contacts = [['Bea', strangerKey(), '10.9.9.9'], ['Cem', strangerKey(), '10.9.9.10']];

async function client(options = {}) {
  const page = await openClient(env.browser, env.programs[0], { init: instrument, ...options });
  await directOnline(page);
  if (!await page.locator('#people button').count()) {
    for (const [label, key, ip] of contacts) {
      await page.click('#add');
      await page.fill('#label', label);
      await page.fill('#ip', ip);
      await page.fill('#peerKey', key);
      await page.click('#save');
      await textIs(page, 'status', 'Kontakt gespeichert.');
    }
  }
  await entry(page, 'Bea').click();
  await textIs(page, 'thread', 'Bea');
  await shown(page, 'compose');
  return page;
}

test('hold-to-talk records while held, discarding drops the clip, Space works like the pointer', async () => {
  const page = await client();
  const box = await page.locator('#hold').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await textIs(page, 'status', 'Aufnahme läuft · Mikrofon');
  await until(page, 'the hold button marked live', () => document.getElementById('hold').classList.contains('live'));
  await shown(page, 'recording');
  assert.equal(await page.isVisible('#audio'), false, 'no Audio button while recording');
  assert.equal(await page.isVisible('#stop'), true);
  await until(page, 'the timer runs', () => /^\d+,\d \/ 42 s$/.test(document.getElementById('timer').textContent.trim())
    && Number(document.getElementById('progress').value) > 0);
  await screenshot(page, 'compose-hold');
  await page.waitForTimeout(800);
  await recordingHasData(page);
  await page.mouse.up();
  await preview(page, 'audio');
  assert.deepEqual(await designProblems(page), [], 'sizes beside an audio draft at 1280');
  assert.equal(await page.evaluate(() => document.getElementById('hold').classList.contains('live')), false);

  await page.click('#discard');
  await textIs(page, 'status', 'Aufnahme verworfen.');
  assert.equal(await text(page, 'draft'), '');
  for (const id of ['audio', 'video', 'hold']) assert.equal(await page.isVisible('#' + id), true, `#${id} back`);
  assert.equal(await page.isVisible('#discard'), false);
  assert.equal(await page.isDisabled('#send'), true);

  await page.focus('#hold');
  await page.keyboard.down('Space');
  await textIs(page, 'status', 'Aufnahme läuft · Mikrofon');
  await page.waitForTimeout(600);
  await recordingHasData(page);
  await page.keyboard.up('Space');
  await preview(page, 'audio');
  // The held button is hidden beside the clip; the focus moves on to sending it.
  assert.equal(await page.evaluate(() => document.activeElement.id), 'send', 'the focus after a Space hold');
  await devicesReleased(page);
  assert.equal(page.sent.filter((s) => s.body.action === 'direct_send').length, 0, 'a finished hold is not sent');

  // Let go while the browser still asks for the microphone: nothing records,
  // and the devices granted afterwards are switched off unused.
  await page.click('#discard');
  await page.evaluate(() => {
    window.__tracks = [];
    window.__permission = new Promise((resolve) => { window.__grant = resolve; });
  });
  // The outcome beside the composer may have scrolled the page.
  const again = await page.locator('#hold').boundingBox();
  await page.mouse.move(again.x + again.width / 2, again.y + again.height / 2);
  await page.mouse.down();
  await textIs(page, 'status', 'Erlaube den Gerätezugriff. Erst die Vorschau, dann Senden.');
  await page.mouse.up();
  await textIs(page, 'status', 'Für die erste Mikrofonfreigabe „Audio“ antippen.');
  await page.evaluate(() => { window.__permission = null; window.__grant(); });
  await devicesReleased(page);
  await page.waitForTimeout(300);
  assert.equal(await text(page, 'status'), 'Für die erste Mikrofonfreigabe „Audio“ antippen.', 'no recording started');
  for (const id of ['recording', 'stop', 'discard']) assert.equal(await page.isVisible('#' + id), false, `#${id} hidden`);
  assert.equal(await text(page, 'draft'), '');
  assert.equal(await page.isDisabled('#hold'), false);
  assert.deepEqual(await pageProblems(page), []);
  await page.context().close();
});

test('a recording stops by itself at 42 seconds', async () => {
  const page = await client();
  await page.click('#audio');
  await textIs(page, 'status', 'Aufnahme läuft · Mikrofon');
  await page.waitForTimeout(500);
  await recordingHasData(page);
  // capture.js reads every elapsed time through its clock; moved on by 42 s,
  // the next tick finds the limit reached.
  await page.evaluate(async () => {
    const { clock } = await import('./capture.js');
    const real = clock.now;
    clock.now = () => real() + 42000;
  });
  await preview(page, 'audio');
  assert.equal(await text(page, 'status'), 'Vorschau · 42,0 s. Nur „Senden“ überträgt die Aufnahme.');
  assert.match(await text(page, 'draft'), /VORSCHAU\s*Sprachnachricht\s*42 s · Noch nicht gesendet/);
  await devicesReleased(page);
  await screenshot(page, 'compose-audio-42s');
  // The length travels as the recorder's elapsed time, within 42000 ms.
  await page.click('#send');
  await until(page, 'the send ends', () => !/^Warte auf/.test(document.getElementById('status').textContent.trim()), undefined, 20000);
  const [sent] = page.sent.filter((s) => s.body.action === 'direct_send').map((s) => s.body);
  assert.equal(sent.duration_ms, 42000);
  assert.equal(sent.mime, 'audio/webm');
  assert.deepEqual(await pageProblems(page), []);
  await page.context().close();
});

test('a clip over 5,200,000 bytes is refused and a hidden tab releases camera and microphone', async () => {
  const page = await client();
  await page.evaluate(() => { window.__bigClip = true; });
  await page.click('#video');
  await textIs(page, 'status', 'Die Aufnahme ist größer als 5,2 MB. Bitte kürzer aufnehmen.');
  await devicesReleased(page);
  assert.equal(await text(page, 'draft'), '');
  assert.equal(await page.isVisible('#live'), false);
  assert.equal(await page.isVisible('#recording'), false);

  await page.evaluate(() => { window.__bigClip = false; window.__tracks = []; });
  await page.click('#video');
  await textIs(page, 'status', 'Aufnahme läuft · Kamera und Mikrofon');
  await shown(page, 'live');
  await screenshot(page, 'compose-video-live');
  assert.deepEqual(await designProblems(page), [], 'sizes beside the live camera picture');
  assert.deepEqual(await axeViolations(page), [], 'axe while recording video');
  // Headless chromium never hides a tab itself; the page sees what a tab switch shows it.
  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await devicesReleased(page);
  await shown(page, 'live', false);
  await shown(page, 'recording', false);
  assert.equal(await text(page, 'draft'), '');
  assert.equal(await page.isVisible('#stop'), false);
  assert.deepEqual(await pageProblems(page), []);
  await page.context().close();
});

test('a send in flight holds the conversation: no other contact, route or quit', async () => {
  const page = await client();
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/rpc', async (route) => {
    if (route.request().postDataJSON()?.action === 'direct_send') await held;
    await route.continue();
  });
  await page.fill('#body', 'Bitte warten');
  await page.click('#send');
  await textIs(page, 'status', 'Warte auf Empfangsbestätigung …');
  for (const id of ['send', 'body', 'discard', 'audio', 'video', 'hold']) {
    assert.equal(await page.isDisabled('#' + id), true, `#${id} disabled during the send`);
  }
  const before = page.sent.length;
  await entry(page, 'Cem').click();
  await page.click('#hub');
  await page.click('#quit');
  await page.waitForTimeout(300);
  assert.equal(await text(page, 'thread'), 'Bea');
  assert.equal(await page.getAttribute('#hub', 'aria-pressed'), 'false');
  assert.equal(await page.getAttribute('#direct', 'aria-pressed'), 'true');
  assert.equal(await page.isVisible('#quit'), true, 'still running');
  assert.deepEqual(page.dialogs, [], 'nothing asked');
  assert.equal(page.sent.length, before, 'nothing sent meanwhile');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('local-client')), env.programs[0].token);
  // Removing the contact asks first, then finds the conversation held as well.
  await page.click('#remove');
  await eventually(() => page.dialogs.length === 1, 'the removal question');
  assert.deepEqual(page.dialogs, ['Kontakt aus diesem Adressbuch entfernen?']);
  await page.waitForTimeout(300);
  assert.equal(page.sent.length, before, 'nothing removed during the send');
  assert.equal(await entry(page, 'Bea').count(), 1);
  page.dialogs.length = 0;

  release();
  await until(page, 'the send fails', () => !/^Warte auf/.test(document.getElementById('status').textContent.trim()), undefined, 20000);
  assert.equal(await page.inputValue('#body'), 'Bitte warten');
  // Afterwards leaving asks first, and declining keeps the conversation.
  page.answer = false;
  await entry(page, 'Cem').click();
  await eventually(() => page.dialogs.length === 1, 'the question');
  assert.deepEqual(page.dialogs, ['Entwurf und Aufnahme verwerfen?']);
  assert.equal(await text(page, 'thread'), 'Bea');
  assert.deepEqual(await pageProblems(page), []);
  await page.context().close();
});
