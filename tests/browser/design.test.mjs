// The style sheet's design decisions, measured in the page as chromium draws
// it: the dark colours, the control sizes and the focus ring, the 750-pixel
// breakpoint, and the mode classes with the hidden attribute winning over
// every other rule, in both modes of the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, launchBrowser, openPage, pageProblems, until } from './fixture.mjs';
import { openClient, directOnline } from './client.mjs';
import { PairServer } from './pair_server.mjs';

const env = setup();
let outside, pairServer;
before(async () => {
  outside = await launchBrowser();
  pairServer = await new PairServer({ allowed: false }).start();
});
after(async () => {
  await outside?.close();
  await pairServer?.stop();
});

// Computed style properties of the elements that the selectors find first.
function styles(page, wanted) {
  return page.evaluate((wanted) => Object.fromEntries(wanted.map(([selector, property]) => {
    const element = document.querySelector(selector);
    return [selector + ' ' + property, element ? getComputedStyle(element)[property] : 'missing'];
  })), wanted);
}

function expectStyles(actual, table) {
  const expected = Object.fromEntries(table.map(([selector, property, value]) => [selector + ' ' + property, value]));
  assert.deepEqual(actual, expected);
}

// Elements of the other mode, and elements with the hidden attribute, that
// are displayed anyway.
function displayedAgainstTheRules(page, otherMode) {
  return page.evaluate((otherMode) => [...document.querySelectorAll(`.${otherMode}, [hidden]`)]
    .filter((e) => getComputedStyle(e).display !== 'none')
    .map((e) => e.id || e.className || e.tagName), otherMode);
}

// The number of columns of each grid at the current width.
function columns(page, selectors) {
  return page.evaluate((selectors) => selectors.map((selector) =>
    getComputedStyle(document.querySelector(selector)).gridTemplateColumns.split(' ').length), selectors);
}

const COLOURS = [
  ['html', 'backgroundColor', 'rgb(5, 14, 27)'],
  ['body', 'color', 'rgb(237, 248, 255)'],
  ['body', 'fontSize', '16px'],
  ['body', 'lineHeight', '23.68px'],
  ['#firstAction', 'backgroundColor', 'rgb(101, 239, 207)'],
  ['#send', 'borderRadius', '10.88px'],
  ['#send', 'opacity', '0.52'],
  // Disabled, the main button loses its accent fill.
  ['#send', 'backgroundColor', 'rgb(16, 38, 64)'],
  ['#add', 'minHeight', '44px'],
  ['#bookNote', 'color', 'rgb(164, 191, 206)'],
  ['.panel', 'borderTopColor', 'rgb(34, 58, 80)'],
  ['.panel', 'borderTopLeftRadius', '16px'],
  ['#status', 'color', 'rgb(255, 221, 160)'],
  ['#formError', 'color', 'rgb(255, 193, 169)'],
  ['#stop', 'borderTopColor', 'rgb(255, 153, 139)'],
  ['#stop', 'color', 'rgb(255, 181, 167)'],
  ['#remove', 'color', 'rgb(255, 184, 173)'],
  ['#remove', 'borderTopColor', 'rgb(97, 61, 69)'],
  ['#remove', 'backgroundColor', 'rgba(0, 0, 0, 0)'],
  ['#remove', 'minHeight', '38px'],
  ['#remove', 'fontSize', '13.28px'],
  ['#edit', 'backgroundColor', 'rgba(0, 0, 0, 0)'],
  ['#routeTitle', 'color', 'rgb(101, 239, 207)'],
  ['#routeTitle', 'textTransform', 'uppercase'],
  ['#myKey', 'fontSize', '13.6px'],
];

test('client mode: the dark palette, controls, breakpoint and mode classes', async () => {
  const page = await openClient(env.browser, env.programs[0]);
  await directOnline(page);
  await until(page, 'a status text', () => document.getElementById('status').textContent.trim() !== '');
  expectStyles(await styles(page, COLOURS.map(([s, p]) => [s, p])), COLOURS);
  // The address selector, locked while receiving runs, looks disabled like a button.
  const locked = await page.evaluate(() => {
    const select = document.getElementById('ips');
    select.disabled = true;
    const opacity = getComputedStyle(select).opacity;
    select.disabled = false;
    return opacity;
  });
  assert.equal(locked, '0.52');
  assert.match((await styles(page, [['#myKey', 'fontFamily']]))['#myKey fontFamily'], /monospace/);
  assert.deepEqual(await displayedAgainstTheRules(page, 'web'), []);
  // The hidden attribute wins over the rules that display an element.
  const shownAgain = await page.evaluate(() => ['layout', 'routes', 'compose'].map((name) => {
    const element = document.querySelector('.' + name);
    const was = element.hidden;
    element.hidden = true;
    const display = getComputedStyle(element).display;
    element.hidden = was;
    return [name, display];
  }));
  assert.deepEqual(shownAgain, [['layout', 'none'], ['routes', 'none'], ['compose', 'none']]);

  // Two columns down to 751 pixels, one from 750; the quit button may shrink to 36 there.
  for (const [width, count, quit] of [[1280, 2, '44px'], [751, 2, '44px'], [750, 1, '36px'], [390, 1, '36px']]) {
    await page.setViewportSize({ width, height: 900 });
    assert.deepEqual(await columns(page, ['.layout', '.device']), [count, count], `columns at ${width}`);
    assert.equal((await styles(page, [['#quit', 'minHeight']]))['#quit minHeight'], quit, `quit at ${width}`);
    const main = await page.evaluate(() => document.querySelector('main').getBoundingClientRect().width);
    assert.ok(Math.abs(main - Math.min(1200, width * 0.94)) < 1, `content ${main} px wide at ${width}`);
  }
  assert.deepEqual(await pageProblems(page), []);
  await page.context().close();
});

test('pair mode: only the header without quit and the pairing section, in two columns above 750 pixels', async () => {
  const page = await openPage(outside);
  await page.goto(pairServer.url);
  await until(page, 'the sign-in steps', () => !document.getElementById('signin').hidden);
  assert.deepEqual(await displayedAgainstTheRules(page, 'native'), []);
  expectStyles(await styles(page, [['html', 'backgroundColor'], ['.action', 'backgroundColor'], ['.action', 'minHeight'],
    ['h1 em', 'color']]), [['html', 'backgroundColor', 'rgb(5, 14, 27)'], ['.action', 'backgroundColor', 'rgb(101, 239, 207)'],
    ['.action', 'minHeight', '44px'], ['h1 em', 'color', 'rgb(101, 239, 207)']]);
  for (const [width, count] of [[1280, 2], [751, 2], [750, 1]]) {
    await page.setViewportSize({ width, height: 900 });
    assert.deepEqual(await columns(page, ['.pairing']), [count], `columns at ${width}`);
  }
  // The heading scales between 2 and 3.8 rem with the window.
  for (const [width, size] of [[390, '32px'], [1280, '60.8px']]) {
    await page.setViewportSize({ width, height: 900 });
    assert.equal((await styles(page, [['h1', 'fontSize']]))['h1 fontSize'], size, `heading at ${width}`);
  }
  assert.deepEqual(await pageProblems(page), []);
  await page.context().close();
});

test("the page's own policy refuses inline script, inline style and other origins", async () => {
  const page = await openClient(env.browser, env.programs[0], { allow: [/Content Security Policy/] });
  await directOnline(page);
  const outcome = await page.evaluate(async () => {
    window.__violations = [];
    const script = document.createElement('script');
    script.textContent = 'window.__inline = true;';
    document.body.append(script);
    const style = document.createElement('style');
    style.textContent = 'body { color: rgb(1, 2, 3); }';
    document.head.append(style);
    const image = new Image();
    const loaded = new Promise((resolve) => { image.onload = () => resolve('loaded'); image.onerror = () => resolve('refused'); });
    image.src = 'http://192.0.2.9/x.png';
    document.body.append(image);
    // (The program sends its own policy header as well, so each refusal may be reported twice.)
    const fetched = await fetch('http://192.0.2.9/rpc').then(() => 'fetched', () => 'refused');
    const result = { inline: window.__inline === true, color: getComputedStyle(document.body).color, image: await loaded, fetched };
    script.remove();
    style.remove();
    image.remove();
    await new Promise((resolve) => setTimeout(resolve, 100));
    return { ...result, violations: [...new Set(window.__violations.map((v) => v.split(' ')[0]))].sort() };
  });
  assert.deepEqual(outcome, { inline: false, color: 'rgb(237, 248, 255)', image: 'refused', fetched: 'refused',
    violations: ['connect-src', 'img-src', 'script-src-elem', 'style-src-elem'] });
  await page.evaluate(() => { window.__violations = []; });
  assert.deepEqual(await pageProblems(page), []);
  await page.context().close();
});
