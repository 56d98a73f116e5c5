// The page's pure helpers, called in the page's own module instance: the IP
// check, the contact-card reader and the German date form.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, pageProblems } from './fixture.mjs';
import { PairServer } from './pair_server.mjs';

const ID = 'A'.repeat(20) + '_-' + 'z9'.repeat(10) + 'q';
let browser, server, page;
before(async () => {
  browser = await launchBrowser();
  server = await new PairServer({ allowed: false }).start();
  page = await openPage(browser);
  await page.goto(server.url);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

function call(name, args) {
  return page.evaluate(async ([name, args]) => {
    const module = await import('./messenger.js');
    return args.map((a) => module[name](a));
  }, [name, args]);
}

test('validIP takes IPv4 and IPv6 addresses without port, zone or brackets', async () => {
  const good = ['10.0.0.1', '127.0.0.1', '255.255.255.255', '1.2.3.0', '::1', 'fd00::2', '2001:db8::8:800:200c:417a',
    '::ffff:192.0.2.1', 'FE80::1'];
  const bad = ['', '0.0.0.0', '256.1.1.1', '1.2.3.256', '01.2.3.4', '1.2.3.04', '1.2.3', '1.2.3.4.5', '::', '0:0:0:0:0:0:0:0',
    '::0', '0::', '[::1]', '10.0.0.1:2343', '[::1]:2343', 'fe80::1%eth0', 'fe80::1%25eth0', 'localhost', '1:2:3:4:5:6:7:8:9',
    ' 10.0.0.1', 'g::1', '1.2.3.4/24'];
  assert.deepEqual(await call('validIP', good), good.map(() => true), 'accepted');
  assert.deepEqual(await call('validIP', bad), bad.map(() => false), 'refused');
});

test('a contact card is read after trimming, with any white space between its fields', async () => {
  const cards = [
    [`QV17-D1 ${ID} 10.0.0.7`, { id: ID, ip: '10.0.0.7' }],
    [`  QV17-D1\t${ID}   \t fd00::7 \n`, { id: ID, ip: 'fd00::7' }],
    [`QV17-D1 ${ID} ::1`, { id: ID, ip: '::1' }],
    [`QV17-D1 ${ID} 127.0.0.1`, { id: ID, ip: '127.0.0.1' }],
    [`qv17-d1 ${ID} 10.0.0.7`, null],
    [`QV17-D1 ${ID} [fd00::7]`, null],
    [`QV17-D1 ${ID} 10.0.0.7:2343`, null],
    [`QV17-D1 ${ID} fe80::1%eth0`, null],
    [`QV17-D1 ${ID} 10.0.0.07`, null],
    [`QV17-D1 ${ID} 0.0.0.0`, null],
    [`QV17-D1 ${ID} ::`, null],
    [`QV17-D1 ${ID.slice(1)} 10.0.0.7`, null],
    [`QV17-D1 ${ID}A 10.0.0.7`, null],
    [`QV17-D1 ${ID.slice(1)}+ 10.0.0.7`, null],
    [`QV17-D1 ${ID} 10.0.0.7 x`, null],
    [`QV17-D1${ID} 10.0.0.7`, null],
  ];
  assert.deepEqual(await call('cardParts', cards.map(([card]) => card)), cards.map(([, parts]) => parts));
});

test('when gives the German short date and time', async () => {
  // The browser context runs in Europe/Berlin.
  assert.deepEqual(await call('when', [0, 1798761600, 1751364000]), ['01.01.70, 01:00', '01.01.27, 01:00', '01.07.25, 12:00']);
  assert.deepEqual(await pageProblems(page), []);
});
