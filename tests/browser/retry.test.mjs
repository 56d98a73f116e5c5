// A failed send keeps text, clip and send token; the retries with the same
// token end up as one message on both devices, also when the first delivery
// arrived and only its reply was lost.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setup, pageProblems, textIs, text, until, eventually } from './fixture.mjs';
import { openClient, directOnline, listen, ownCard, addByCard, recordClip, bubbles, CONFIRMED } from './client.mjs';

const [IP_A, IP_B] = ['10.23.46.1', '10.23.46.2'];
const NO_ANSWER = 'Keine Antwort. Prüfe den Client und die Verbindung.';
const env = setup({ addresses: [IP_A, IP_B], programs: 2 });

// The message records the program keeps for all conversations.
function records(messenger) {
  const threads = path.join(messenger.profile, 'direct', 'threads');
  if (!fs.existsSync(threads)) return [];
  const found = [];
  for (const entry of fs.readdirSync(threads, { recursive: true })) {
    if (path.basename(entry) === 'message.json') found.push(entry);
  }
  return found;
}

async function draftKept(page, text) {
  assert.equal(await page.inputValue('#body'), text, 'the text stays');
  assert.ok(await page.evaluate(() => !!document.querySelector('#draft video')), 'the clip stays');
  assert.equal(await page.isDisabled('#send'), false, 'sending again is possible');
}

test('a failed send keeps the draft and the retry is stored once on both devices', { timeout: 150000 }, async () => {
  const [anna, bea] = env.programs;
  const a = await openClient(env.browser, anna);
  // The lost sends of Bea below are aborted requests, which chromium logs.
  const b = await openClient(env.browser, bea, { allow: [/net::ERR_FAILED/] });
  await listen(a, IP_A);
  await directOnline(b);
  await b.selectOption('#ips', IP_B);
  const cardB = await ownCard(b, IP_B);
  const cardA = await ownCard(a, IP_A);
  await addByCard(a, 'Bea', cardB);
  await addByCard(b, 'Anna', cardA);

  await recordClip(a, 'video', 1000);
  await a.fill('#body', 'Schau mal');
  // Bea's receiver is off: the send fails at once.
  await a.click('#send');
  await until(a, 'the send fails', () => {
    const s = document.getElementById('status').textContent.trim();
    return s !== '' && s !== 'Warte auf Empfangsbestätigung …';
  }, undefined, 30000);
  assert.notEqual(await text(a, 'status'), CONFIRMED);
  await draftKept(a, 'Schau mal');

  // Now the delivery goes through, but its reply is lost on the way to the page.
  await listen(b, IP_B);
  await a.evaluate(() => {
    const fetch = window.fetch;
    window.fetch = async (url, options) => {
      const response = await fetch(url, options);
      if (JSON.parse(options.body).action !== 'direct_send') return response;
      window.fetch = fetch;
      await response.text();
      throw new TypeError('Failed to fetch');
    };
  });
  await a.click('#send');
  await textIs(a, 'status', NO_ANSWER, 30000);
  await draftKept(a, 'Schau mal');

  await a.click('#send');
  await textIs(a, 'status', CONFIRMED, 30000);
  const sends = a.sent.filter((s) => s.body.action === 'direct_send').map((s) => s.body);
  assert.equal(sends.length, 3);
  assert.equal(new Set(sends.map((s) => s.token)).size, 1, 'every retry carries the first token');
  assert.equal(new Set(sends.map((s) => s.data)).size, 1, 'and the same clip');
  assert.equal(await a.inputValue('#body'), '');

  await until(a, 'one own message', () => document.querySelectorAll('#feed article').length === 1);
  await b.click('#refresh');
  await textIs(b, 'status', 'Verlauf aktualisiert.');
  await until(b, 'one received message', () => document.querySelectorAll('#feed article').length === 1);
  assert.match((await bubbles(b))[0][1], /Schau mal/);
  await eventually(() => records(anna).length === 1 && records(bea).length === 1, 'one record on each device');

  // Typing after a failure starts a new draft with a new token.
  await b.route('**/rpc', (route) =>
    route.request().postDataJSON()?.action === 'direct_send' ? route.abort() : route.continue());
  await b.fill('#body', 'Erster Versuch');
  await b.click('#send');
  await textIs(b, 'status', NO_ANSWER);
  await b.type('#body', '!');
  await b.click('#send');
  await textIs(b, 'status', NO_ANSWER);
  const tokens = b.sent.filter((s) => s.body.action === 'direct_send').map((s) => s.body.token);
  assert.equal(tokens.length, 2);
  assert.notEqual(tokens[0], tokens[1], 'a changed draft gets a new token');
  for (const page of [a, b]) assert.deepEqual(await pageProblems(page), []);
});
