// The page in daily use, against a stand-in mailbox played in the browser:
// odd replies that must not break drawing, the composer's feedback where the
// user looks, focus that stays, clips that play on one click, the mailbox
// approval, and the layout of keys, names and entries at both widths.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup, pageProblems, axeViolations, screenshot, textIs, text, until, shown, recordingHasData } from './fixture.mjs';
import { openClient, designProblems, entry, preview, recordClip } from './client.mjs';
import { StandInMailbox, mailboxId } from './stand_in.mjs';

const env = setup();
const STORED = 'Im Postfach gespeichert.';
const WAITING = 'Warte auf die gegenseitige Freigabe. Gib dem Kontakt deine Postfachadresse.';
const ENGLISH = /Invalid|Cannot|undefined|null|TypeError|RangeError|properties/;

async function mailboxClient(mailbox, options = {}) {
  const page = await openClient(env.browser, env.programs[0], options);
  // openClient has already loaded the page; the stand-in takes over from the next load.
  await mailbox.install(page, page.key);
  await page.reload();
  await until(page, 'the mailbox route online', () => document.getElementById('line').textContent.startsWith('SSH · '));
  return page;
}

// Where the element lies against the window: [top, bottom] in pixels.
function place(page, selector) {
  return page.evaluate((selector) => {
    const box = document.querySelector(selector).getBoundingClientRect();
    return [box.top, box.bottom, innerHeight];
  }, selector);
}

async function inView(page, selector, what) {
  const [top, bottom, height] = await place(page, selector);
  assert.ok(top >= -1 && bottom <= height + 1, `${what}: ${selector} from ${top.toFixed(0)} to ${bottom.toFixed(0)} in a window of ${height}`);
}

// Runs in the page before its scripts: while window.__refuse is set, the
// browser refuses camera and microphone as a user would.
function refusable() {
  const devices = navigator.mediaDevices;
  const getUserMedia = devices.getUserMedia.bind(devices);
  devices.getUserMedia = (constraints) => (window.__refuse
    ? Promise.reject(new DOMException('Permission denied', 'NotAllowedError')) : getUserMedia(constraints));
}

const ODD = [
  null,
  { id: 'a1', kind: 'text', text: 'gestern geschrieben', created: 'gestern', mine: false },
  { id: 'a2', kind: 'text', text: 'weit in der Zukunft', created: 1e20, mine: true },
  { id: 'a3', kind: 'text', text: 42, created: 1798761600 },
  { id: 'a4', kind: 'text', text: { a: 1 }, created: 1798761600 },
  { id: 'a5', kind: 'audio', text: '', created: 1798761600, duration_ms: -5 },
  { id: 'a6', kind: 'video', text: '', created: 1798761600, duration_ms: 1e12 },
  { id: 'a7', kind: 'text', text: 'als Text markiert', created: 1798761600, mine: 'true' },
  'kein Objekt',
];

test('odd replies are drawn around, never break the page, and new messages are appended', async () => {
  const ada = { id: mailboxId(), label: 'Ada', mutual: true };
  // The cached book and the server's book both carry entries no page can draw.
  const mailbox = new StandInMailbox({ contacts: [null, ada, 7, { label: 'ohne ID' }, { id: 12 }] });
  mailbox.thread(ada.id).push({ id: 'a0', kind: 'text', text: 'Erste Nachricht', created: 1798761600, mine: false },
    ...ODD, { id: 'a8', kind: 'text', text: 'Letzte Nachricht', created: 1798761600, mine: true });
  const page = await mailboxClient(mailbox);
  assert.deepEqual(await page.locator('#people button').allTextContents(), ['AAdaFreigegeben · ' + ada.id.slice(0, 6) + '…' + ada.id.slice(-6)]);

  // Route buttons and refresh work with such a book, cached or fresh.
  await page.click('#direct');
  await textIs(page, 'line', 'Direktempfang aus');
  await page.click('#hub');
  await until(page, 'back on the mailbox route', () => document.getElementById('line').textContent.startsWith('SSH · '));
  await page.click('#refresh');
  await until(page, 'the book after refresh', () => document.querySelectorAll('#people button').length === 1);

  await entry(page, 'Ada').click();
  await until(page, 'the last message drawn', () => document.getElementById('feed').textContent.includes('Letzte Nachricht'));
  const drawn = await page.evaluate(() => [...document.querySelectorAll('#feed article')].map((a) => [a.className, a.textContent.trim()]));
  assert.equal(drawn.length, 9, 'every message object drawn, the null entry and the text left out: ' + JSON.stringify(drawn));
  assert.match(drawn[1][1], /^gestern geschrieben\s*Ada · Zeit unbekannt$/);
  assert.match(drawn[2][1], /^weit in der Zukunft\s*Du · Zeit unbekannt$/);
  assert.match(drawn[3][1], /^Ada · /, 'a number as text is not shown');
  assert.match(drawn[5][1], /^Sprache ▶/, 'a negative length is not shown');
  assert.match(drawn[6][1], /^Video ▶/, 'a length past 42 s is not shown');
  assert.equal(drawn[7][0], '', '"mine" as text is not own');
  assert.equal(await text(page, 'status'), '');

  // A send whose conversation then carries odd data still reads as stored.
  await page.fill('#body', 'Hallo Ada');
  await page.click('#send');
  await textIs(page, 'status', STORED);
  assert.equal(await text(page, 'composeNote'), STORED, 'the outcome beside the composer');

  // A new message is appended: the drawn ones stay the same elements.
  const removed = await page.evaluate(() => {
    for (const article of document.querySelectorAll('#feed article')) article.dataset.seen = '1';
    window.__removed = 0;
    new MutationObserver((records) => {
      for (const record of records) window.__removed += record.removedNodes.length;
    }).observe(document.getElementById('feed'), { childList: true });
    return document.querySelectorAll('#feed article').length;
  });
  mailbox.thread(ada.id).push({ id: 'a9', kind: 'text', text: 'Neu dazu', created: 1798761700, mine: false });
  await page.click('#refresh');
  await textIs(page, 'status', 'Verlauf aktualisiert.');
  await until(page, 'the new message', () => document.getElementById('feed').textContent.includes('Neu dazu'));
  assert.deepEqual(await page.evaluate(() => [window.__removed, document.querySelectorAll('#feed article[data-seen]').length,
    document.querySelectorAll('#feed article:not([data-seen])').length]), [0, removed, 1]);
  const texts = await page.evaluate(() => ['status', 'feed', 'composeNote'].map((id) => document.getElementById(id).textContent));
  assert.ok(!texts.some((t) => ENGLISH.test(t)), 'no browser error text: ' + JSON.stringify(texts));
  await screenshot(page, 'daily-odd-replies');
  assert.deepEqual(await pageProblems(page), []);
  await page.context().close();
});

test('a mailbox contact waits in its panel, one refresh after the approval opens the composer', async () => {
  const mailbox = new StandInMailbox({ contacts: [] });
  // The page's timers run on a clock of the test, so that the poll comes when the test says.
  const page = await mailboxClient(mailbox, { width: 390, height: 844, clock: true });
  assert.deepEqual(await page.getByRole('heading', { level: 1 }).allTextContents(), ['App-Messenger'], 'one main heading');
  const id = mailboxId();
  await page.click('#add');
  await until(page, 'the form open', () => document.getElementById('contactForm').open);
  await page.fill('#label', 'Bruno');
  await page.fill('#peerKey', id);
  // Enter in a field saves.
  await page.press('#peerKey', 'Enter');
  await textIs(page, 'status', 'Kontakt gespeichert.');
  assert.equal(await text(page, 'feed'), WAITING, 'the waiting state stays explained in the panel');
  assert.equal(await page.isVisible('#compose'), false);
  await screenshot(page, 'daily-mailbox-waiting');

  mailbox.contacts[0].mutual = true;
  await page.click('#refresh');
  await textIs(page, 'status', 'Verlauf aktualisiert.');
  await shown(page, 'compose');
  assert.match(await text(page, 'feed'), /^Noch keine Nachrichten mit Bruno\.$/);
  for (const id of ['audio', 'video', 'hold']) assert.equal(await page.isDisabled('#' + id), false, `#${id} usable`);

  // A poll that brings news leaves no older notice standing.
  mailbox.thread(mailbox.contacts[0].id).push({ id: 'b1', kind: 'text', text: 'Da bin ich', created: 1798761600 });
  await page.clock.runFor(12500);
  await until(page, 'the news by the poll', () => document.getElementById('feed').textContent.includes('Da bin ich'));
  await textIs(page, 'status', '');

  // A withdrawn approval leaves no control looking usable that is not.
  mailbox.contacts[0].mutual = false;
  await page.click('#refresh');
  await textIs(page, 'status', 'Kontakt oder Freigabe geändert. Prüfe den Kontakt erneut.');
  for (const id of ['audio', 'video', 'hold', 'send']) assert.equal(await page.isDisabled('#' + id), true, `#${id} disabled`);
  await screenshot(page, 'daily-mailbox-changed');
  assert.deepEqual(await pageProblems(page), []);
  await page.context().close();
});

test('at 390 px the composer says what it does beside itself, and the focus stays on a useful control', async () => {
  const cleo = { id: mailboxId(), label: 'Cleo', mutual: true };
  const mailbox = new StandInMailbox({ contacts: [cleo] });
  const page = await mailboxClient(mailbox, { width: 390, height: 844, init: refusable });
  // Chosen by keyboard, the entry keeps the focus when the list is redrawn.
  await entry(page, 'Cleo').focus();
  await page.keyboard.press('Enter');
  await shown(page, 'compose');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.id), cleo.id, 'focus on the chosen entry');

  // Audio, Stopp, Verwerfen by keyboard: the focus moves on, never to the page.
  await page.focus('#audio');
  await page.keyboard.press('Enter');
  await textIs(page, 'composeNote', 'Aufnahme läuft · Mikrofon');
  await inView(page, '#composeNote', 'recording');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'stop');
  // The recording's status is written once, not at every tick.
  const writes = await page.evaluate(() => new Promise((resolve) => {
    let count = 0;
    const observer = new MutationObserver((records) => { count += records.length; });
    observer.observe(document.getElementById('status'), { childList: true, characterData: true, subtree: true });
    setTimeout(() => { observer.disconnect(); resolve(count); }, 1200);
  }));
  assert.equal(writes, 0, 'status rewritten while recording');
  await recordingHasData(page);
  await page.keyboard.press('Enter');
  await preview(page, 'audio');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'send');
  // The preview's player knows its length and stands at the start (the
  // browser's recorded WebM carries no duration of its own).
  await until(page, 'the preview knows its length', () => {
    const player = document.querySelector('#draft audio');
    return Number.isFinite(player.duration) && player.duration > 0 && player.currentTime === 0;
  });
  await page.focus('#discard');
  await page.keyboard.press('Enter');
  await textIs(page, 'composeNote', 'Aufnahme verworfen.');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'body');

  // Enter on the hold button (as a screen reader's click) records as Audio does.
  await page.focus('#hold');
  await page.keyboard.press('Enter');
  await textIs(page, 'status', 'Aufnahme läuft · Mikrofon');
  // A hidden tab cancels the recording; the line says so instead of "läuft".
  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await textIs(page, 'status', 'Aufnahme abgebrochen.');
  await page.evaluate(() => {
    delete document.visibilityState;
    delete document.hidden;
  });

  // A refused camera is said beside the composer.
  await page.evaluate(() => { window.__refuse = true; });
  await page.click('#video');
  await textIs(page, 'composeNote', 'Mikrofon oder Kamera wurde nicht freigegeben.');
  await inView(page, '#composeNote', 'a refused camera');
  await page.evaluate(() => { window.__refuse = false; });

  // A long send: busy button, caption and line beside the composer follow it.
  await recordClip(page, 'audio', 600);
  await page.fill('#body', 'Mit Ton');
  const release = mailbox.hold('send');
  await page.focus('#body');
  await page.keyboard.press('Control+Enter');
  await textIs(page, 'status', 'Warte auf Empfangsbestätigung …');
  await until(page, 'the sending line', () => /^Wird gesendet … \d+ s$/.test(document.getElementById('composeNote').textContent));
  assert.equal(await page.getAttribute('#send', 'aria-busy'), 'true');
  assert.match(await text(page, 'draft'), / s · Wird gesendet …$/);
  await inView(page, '#composeNote', 'sending');
  await screenshot(page, 'daily-sending', [390]);
  // "Aktualisieren" meanwhile leaves the line telling the truth (clicked
  // without moving the focus, which stays in the composer).
  await page.evaluate(() => document.getElementById('refresh').click());
  await page.waitForTimeout(300);
  assert.equal(await text(page, 'status'), 'Warte auf Empfangsbestätigung …');
  mailbox.reply('send', { ok: false, error: 'Keine verlässliche Bestätigung. Vor erneutem Senden Verlauf prüfen.' });
  release();
  await textIs(page, 'composeNote', 'Keine verlässliche Bestätigung. Vor erneutem Senden Verlauf prüfen.');
  await inView(page, '#composeNote', 'a failed send');
  assert.equal(await page.getAttribute('#send', 'aria-busy'), null);
  assert.match(await text(page, 'draft'), / s · Noch nicht gesendet$/);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'body', 'the focus back in the text after Ctrl+Enter');
  await screenshot(page, 'daily-send-failed');
  assert.deepEqual(await designProblems(page), []);
  assert.deepEqual(await axeViolations(page), []);
  assert.deepEqual(await pageProblems(page), []);
  await page.context().close();
});

test('a received clip plays on one click with its length shown, in view at 390 px, and survives a poll', async () => {
  const dora = { id: mailboxId(), label: 'Dora', mutual: true };
  const mailbox = new StandInMailbox({ contacts: [dora] });
  const page = await mailboxClient(mailbox, { width: 390, height: 844 });
  await entry(page, 'Dora').click();
  await shown(page, 'compose');
  // A clip recorded here, sent into the stand-in, then shown as received.
  await recordClip(page, 'video', 1200);
  await page.click('#send');
  await textIs(page, 'status', STORED);
  // The same clip as the other side's, below a few lines of text: the list is drawn anew.
  const [clip] = mailbox.thread(dora.id);
  mailbox.media.set('received', mailbox.media.get(clip.id));
  Object.assign(clip, { id: 'received', mine: false });
  for (let i = 0; i < 6; i++) mailbox.thread(dora.id).unshift({ id: 't' + i, kind: 'text', text: 'Zeile ' + i, created: 1798761600 + i });
  await page.click('#refresh');
  await textIs(page, 'status', 'Verlauf aktualisiert.');
  const play = page.locator('#feed article button.play');
  await until(page, 'the play button', () => !!document.querySelector('#feed button.play'));
  const label = await play.textContent();
  assert.match(label, /^Video · \d+,\d s ▶$/);
  await page.evaluate(() => window.scrollTo(0, 0));
  await play.click();
  await until(page, 'the clip plays after one click', () => {
    const video = document.querySelector('#feed video');
    return !!video && !video.paused && video.currentTime > 0;
  }, undefined, 15000);
  const player = await page.evaluate(() => {
    const video = document.querySelector('#feed video');
    return { duration: video.duration, focused: document.activeElement === video,
      length: video.closest('article').querySelector('.length')?.textContent };
  });
  assert.ok(Number.isFinite(player.duration) && player.duration > 0.5, 'the player knows the length: ' + player.duration);
  assert.equal(player.length, label.replace(' ▶', ''), 'the stored length stays beside the player');
  assert.ok(player.focused, 'the focus on the player');
  await inView(page, '#feed video', 'the opened video');
  // ... and within the visible part of the list.
  const inList = await page.evaluate(() => {
    const video = document.querySelector('#feed video').getBoundingClientRect();
    const feed = document.getElementById('feed');
    const box = feed.getBoundingClientRect();
    return [video.top - box.top - feed.clientTop, box.top + feed.clientTop + feed.clientHeight - video.bottom];
  });
  assert.ok(inList.every((gap) => gap >= -1), 'the video within the list: ' + inList);
  await screenshot(page, 'daily-clip-playing', [390]);

  // A poll with news keeps the open player.
  await page.evaluate(() => { document.querySelector('#feed video').dataset.kept = '1'; });
  mailbox.thread(dora.id).push({ id: 'late', kind: 'text', text: 'Schön!', created: 1798762000 });
  await page.click('#refresh');
  await until(page, 'the news', () => document.getElementById('feed').textContent.includes('Schön!'));
  assert.equal(await page.evaluate(() => document.querySelector('#feed video')?.dataset.kept), '1');
  assert.deepEqual(await pageProblems(page), []);
  await page.context().close();
});

test('keys, addresses and names at 1280 and 390 px: shown whole, isolated, entries at their height', async () => {
  const override = 'Eve\u202Eevil';
  const long = 'Maximiliane Alexandra von und zu Hohenberg-Schwarzenfels der Zweite aus dem Tal';
  const contacts = [
    { id: mailboxId(), label: override, mutual: true },
    { id: mailboxId(), label: '\u200BZora', mutual: true },
    { id: mailboxId(), label: long, mutual: false },
    ...Array.from({ length: 6 }, (_, i) => ({ id: mailboxId(), label: 'Kontakt ' + (i + 1), mutual: i % 2 === 0 })),
  ];
  const mailbox = new StandInMailbox({ contacts, label: 'Ich\u202E' });
  const page = await mailboxClient(mailbox);
  await page.locator('#people button', { hasText: 'Eve' }).click();
  await shown(page, 'compose');
  await page.click('#identity > summary');
  for (const width of [1280, 390]) {
    await page.setViewportSize({ width, height: width === 390 ? 844 : 900 });
    const layout = await page.evaluate(() => {
      const whole = ['myKey', 'mySite'].map((id) => {
        const e = document.getElementById(id);
        return [id, e.scrollHeight <= e.clientHeight + 1 && e.scrollWidth <= e.clientWidth + 1];
      });
      // An entry squeezed below its content lets the content spill over its neighbours.
      const overlaps = [...document.querySelectorAll('#people button')].filter((b) => b.scrollHeight > b.clientHeight + 1).length;
      const name = [...document.querySelectorAll('#people .name')].find((n) => n.textContent.startsWith('Maximiliane'));
      const lines = Math.round(name.getBoundingClientRect().height / parseFloat(getComputedStyle(name).lineHeight));
      const avatars = [...document.querySelectorAll('#people .avatar')].slice(0, 2).map((a) => a.textContent);
      // In "An Eve‮evil · <ID>" the ID after the name still reads left to right.
      const to = document.getElementById('to');
      const id = to.lastChild;
      const range = document.createRange();
      range.setStart(id, id.length - 2);
      range.setEnd(id, id.length - 1);
      const before = range.getBoundingClientRect().left;
      range.setStart(id, id.length - 1);
      range.setEnd(id, id.length);
      const last = range.getBoundingClientRect().left;
      return { whole, overlaps, lines, avatars, idLeftToRight: last > before,
        scrolls: document.getElementById('people').scrollHeight > document.getElementById('people').clientHeight };
    });
    assert.deepEqual(layout.whole, [['myKey', true], ['mySite', true]], `keys whole at ${width}`);
    assert.ok(layout.scrolls, `the list scrolls at ${width}`);
    assert.equal(layout.overlaps, 0, `entries overlap at ${width}`);
    assert.equal(layout.lines, 2, `a long name stops at two lines at ${width}`);
    assert.deepEqual(layout.avatars, ['E', 'Z'], 'the avatar shows the first visible character');
    assert.ok(layout.idLeftToRight, `the ID after an overriding name reads left to right at ${width}`);
    assert.deepEqual(await designProblems(page), [], `sizes at ${width}`);
  }
  await screenshot(page, 'daily-names-and-keys');
  // The contact form's key field shows a whole mailbox address.
  await page.click('#add');
  await page.fill('#peerKey', 'ssh://' + process.env.QUORVEL_MAILBOX_ENDPOINT + '/u/' + mailboxId());
  for (const width of [1280, 390]) {
    await page.setViewportSize({ width, height: width === 390 ? 844 : 900 });
    assert.ok(await page.evaluate(() => {
      const e = document.getElementById('peerKey');
      return e.scrollHeight <= e.clientHeight + 1 && e.scrollWidth <= e.clientWidth + 1;
    }), `the whole address in the form at ${width}`);
  }
  await screenshot(page, 'daily-form-address');
  await page.keyboard.press('Escape');
  assert.deepEqual(await axeViolations(page), []);
  assert.deepEqual(await pageProblems(page), []);

  // Quitting leaves its words in the middle of the window.
  await page.evaluate(() => {
    document.getElementById('body').value = '';
  });
  await page.route('**/rpc', (route) => route.request().postDataJSON()?.action === 'quit'
    ? route.fulfill({ json: { ok: true } }) : route.fallback());
  await page.click('#quit');
  await until(page, 'the closing words', () => document.body.textContent.includes('Messenger beendet.'));
  const words = await page.evaluate(() => {
    const box = document.querySelector('.farewell').getBoundingClientRect();
    return Math.abs((box.left + box.right) / 2 - innerWidth / 2);
  });
  assert.ok(words < 2, 'centred: ' + words);
  await screenshot(page, 'daily-quit');
  await page.context().close();
});
