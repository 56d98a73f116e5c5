// Two real instances on the direct route, each on a private address of its
// own inside a network namespace of this test: receiving on, contact cards
// exchanged, a text, a voice message and a video clip sent and received.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup, pageProblems, axeViolations, screenshot, textIs, text, until, shown, recordingHasData } from './fixture.mjs';
import { openClient, listen, ownCard, addByCard, recordClip, sendWithKeys, bubbles, playNewest, designProblems, CONFIRMED } from './client.mjs';

const [IP_A, IP_B] = ['10.23.45.1', '10.23.45.2'];
const env = setup({ addresses: [IP_A, IP_B], programs: 2 });

test('text, voice and video between two devices on the direct route', { timeout: 150000 }, async () => {
  const [anna, bea] = env.programs;
  const a = await openClient(env.browser, anna, { width: 1280 });
  const b = await openClient(env.browser, bea, { width: 390 });
  for (const page of [a, b]) {
    await textIs(page, 'status', 'Tauscht Gerätekennung und IP aus und legt euch gegenseitig als Kontakte an.');
    assert.equal(await page.getAttribute('#identity', 'open'), '', 'the device panel opens for an empty book');
    if (page === a) await screenshot(page, 'direct-empty');
  }
  await listen(a, IP_A);
  await listen(b, IP_B);
  const cardA = await ownCard(a, IP_A);
  const cardB = await ownCard(b, IP_B);
  await a.click('#copyCard');
  await textIs(a, 'status', 'Kontaktkarte kopiert.');
  await screenshot(a, 'direct-card');
  for (const page of [a, b]) assert.deepEqual(await designProblems(page), [], 'sizes with the card shown');
  assert.deepEqual(await axeViolations(a), [], 'axe with the card shown');

  await addByCard(a, 'Bea', cardB);
  await addByCard(b, 'Anna', cardA);
  assert.equal(await text(a, 'destination'), `${IP_B} · ${b.key}`);
  assert.equal(await text(a, 'to'), `An Bea · ${b.key.slice(0, 6)}…${b.key.slice(-6)}`);
  assert.match(await text(a, 'people'), new RegExp(`Bea.*${IP_B.replace(/\./g, '\\.')}`));

  // Text, sent with Ctrl+Enter; the other side's poll shows it without a click.
  assert.equal(await a.isDisabled('#send'), true, 'nothing to send yet');
  await a.fill('#body', 'Hallo Bea,\nwie geht es?');
  assert.equal(await a.isDisabled('#send'), false);
  await sendWithKeys(a);
  assert.equal(await a.inputValue('#body'), '');
  await until(a, 'the own message shown', () => document.querySelector('#feed article.mine') !== null);
  await until(b, 'the message arrives by the poll', () =>
    [...document.querySelectorAll('#feed article')].some((m) => m.textContent.includes('wie geht es?')), undefined, 30000);
  const [[mine, received]] = await bubbles(b);
  assert.equal(mine, false);
  assert.match(received, /^Hallo Bea,\nwie geht es\?\s*Anna · /);

  // A voice message, previewed, then sent with the button.
  const caption = await recordClip(b, 'audio', 1200);
  assert.match(caption, /Sprachnachricht/);
  await screenshot(b, 'direct-audio-preview');
  assert.deepEqual(await designProblems(b), [], 'sizes beside an audio draft at 390');
  await b.click('#send');
  await textIs(b, 'status', CONFIRMED, 30000);
  assert.equal(await b.evaluate(() => document.querySelector('#draft audio')), null, 'the draft is gone');

  // A video clip with a caption, previewed, then sent with Ctrl+Enter.
  await a.click('#video');
  await shown(a, 'live');
  await screenshot(a, 'direct-video-live');
  await a.waitForTimeout(1500);
  await recordingHasData(a);
  await a.click('#stop');
  await until(a, 'the video preview', () => !!document.querySelector('#draft video'));
  await a.fill('#body', 'Der Hafen');
  await screenshot(a, 'direct-video-preview');
  assert.deepEqual(await designProblems(a), [], 'sizes beside a video draft at 1280');
  assert.deepEqual(await axeViolations(a), [], 'axe with a video preview');
  await sendWithKeys(a);
  const sent = a.sent.filter((s) => s.body.action === 'direct_send').map((s) => s.body);
  assert.deepEqual(sent.map((s) => [s.kind, s.text]), [['text', 'Hallo Bea,\nwie geht es?'], ['video', 'Der Hafen']]);
  assert.deepEqual(Object.keys(sent[1]), ['action', 'peer', 'token', 'kind', 'text', 'mime', 'duration_ms', 'data']);
  assert.match(sent[1].mime, /^video\/(webm|mp4)$/);
  assert.ok(sent[1].duration_ms >= 1000 && sent[1].duration_ms <= 42000, String(sent[1].duration_ms));
  assert.notEqual(sent[0].token, sent[1].token);
  for (const s of sent) assert.match(s.token, /^[0-9a-f]{32}$/);

  // Both sides see the whole conversation and play what they received.
  await until(a, 'the voice message arrives', () =>
    [...document.querySelectorAll('#feed article')].some((m) => m.textContent.includes('Sprache')), undefined, 30000);
  await playNewest(a, 'audio');
  await until(b, 'the clip arrives', () =>
    [...document.querySelectorAll('#feed article')].some((m) => m.textContent.includes('Der Hafen')), undefined, 30000);
  await playNewest(b, 'video');
  assert.deepEqual((await bubbles(a)).map(([m]) => m), [true, false, true]);
  assert.deepEqual((await bubbles(b)).map(([m]) => m), [false, true, false]);
  await screenshot(a, 'direct-conversation-anna');
  await screenshot(b, 'direct-conversation-bea');
  for (const page of [a, b]) {
    assert.deepEqual(await designProblems(page), [], 'sizes of the conversation');
    assert.deepEqual(await axeViolations(page), [], 'axe on the conversation');
    assert.deepEqual(await pageProblems(page), []);
  }
});
