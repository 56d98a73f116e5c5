// The client with the keyboard alone: every control is reached by Tab and
// shows the focus ring, and a contact is added and written to without a mouse.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup, pageProblems, axeViolations, screenshot, strangerKey, textIs, until, shown, eventually } from './fixture.mjs';
import { openClient, directOnline } from './client.mjs';

const env = setup();

const CONTROLS = 'button, a[href], input, select, textarea, summary, audio[controls], video[controls], [tabindex]';

// The controls that a user can see and use now (inside the open modal dialog
// only, when one is open), each named by its id or its text.
function reachable(page) {
  return page.evaluate((selector) => {
    const scope = document.querySelector('dialog[open]') || document;
    return [...scope.querySelectorAll(selector)]
      .filter((e) => e.checkVisibility() && !e.disabled && e.tabIndex >= 0 && !e.closest('[inert]'))
      .map((e) => e.id || e.tagName.toLowerCase() + ':' + e.textContent.trim().slice(0, 40));
  }, CONTROLS);
}

// Tabs through the page and returns the controls reached, each with whether
// its focus ring is visible.
async function tabThrough(page, count) {
  const seen = new Map();
  for (let i = 0; i < count * 2 + 6; i++) {
    await page.keyboard.press('Tab');
    const focus = await page.evaluate(() => {
      const e = document.activeElement;
      if (!e || e === document.body) return null;
      const style = getComputedStyle(e);
      // The ring of the design: 2 pixels of #90def8, 3 pixels off the element.
      let ring = e.matches(':focus-visible') && style.outlineStyle === 'solid' && style.outlineWidth === '2px'
        && style.outlineOffset === '3px' && style.outlineColor === 'rgb(144, 222, 248)';
      // ... and not cut off at the sides by a scrolling box around the element.
      let clippedBy = '';
      const grow = parseFloat(style.outlineOffset) + parseFloat(style.outlineWidth);
      const box = e.getBoundingClientRect();
      for (let p = e.parentElement; ring && p && p !== document.body; p = p.parentElement) {
        const s = getComputedStyle(p);
        if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
        const outer = p.getBoundingClientRect();
        const left = outer.left + p.clientLeft;
        if (box.left - grow < left - 0.5 || box.right + grow > left + p.clientWidth + 0.5) {
          ring = false;
          clippedBy = ' cut off by ' + (p.id ? '#' + p.id : p.tagName.toLowerCase() + '.' + p.className);
        }
      }
      return [e.id || e.tagName.toLowerCase() + ':' + e.textContent.trim().slice(0, 40), ring,
        style.outlineStyle + ' ' + style.outlineColor + ' ' + style.outlineWidth + ' ' + style.outlineOffset + clippedBy];
    });
    if (focus && !seen.has(focus[0])) seen.set(focus[0], focus.slice(1));
  }
  return seen;
}

async function everyControlByTab(page, what) {
  const controls = await reachable(page);
  assert.ok(controls.length > 0);
  const seen = await tabThrough(page, controls.length);
  assert.deepEqual(controls.filter((c) => !seen.has(c)), [], `${what}: controls that Tab never reaches`);
  const ringless = [...seen].filter(([, [ring]]) => !ring).map(([name, [, style]]) => `${name} (${style})`);
  assert.deepEqual(ringless, [], `${what}: focused without a visible focus ring`);
}

test('every control is reached by Tab with a visible focus ring, and a contact is written to by keyboard', async () => {
  const page = await openClient(env.browser, env.programs[0]);
  await directOnline(page);
  await everyControlByTab(page, 'start');

  // Add a contact: Tab to "+ Kontakt", Enter, type, Tab on, Enter on "Speichern".
  await page.focus('#add');
  await page.keyboard.press('Enter');
  await until(page, 'the dialog open with the name field focused', () =>
    document.getElementById('contactForm').open && document.activeElement.id === 'label');
  await everyControlByTab(page, 'contact dialog');
  await screenshot(page, 'contact-dialog');
  assert.deepEqual(await axeViolations(page), [], 'axe on the contact dialog');
  await page.keyboard.press('Escape');
  await until(page, 'Escape closes the dialog', () => !document.getElementById('contactForm').open);

  await page.focus('#add');
  await page.keyboard.press('Enter');
  await until(page, 'the name field focused', () => document.activeElement.id === 'label');
  await page.keyboard.type('Dora');
  const key = strangerKey();
  for (const [id, typed] of [['ip', '10.9.9.11'], ['peerKey', key]]) {
    for (let i = 0; i < 6 && await page.evaluate(() => document.activeElement.id) !== id; i++) await page.keyboard.press('Tab');
    await page.keyboard.type(typed);
  }
  for (let i = 0; i < 6 && await page.evaluate(() => document.activeElement.id) !== 'save'; i++) await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  await textIs(page, 'status', 'Kontakt gespeichert.');
  await textIs(page, 'thread', 'Dora');
  await shown(page, 'compose');
  await everyControlByTab(page, 'conversation');
  // The ring on the open address-book entry, reached by Tab, for the screenshots.
  for (let i = 0; i < 40 && !await page.evaluate(() => !!document.activeElement.closest('#people')); i++) {
    await page.keyboard.press('Tab');
  }
  await screenshot(page, 'keyboard-focus-entry');

  await page.focus('#body');
  await page.keyboard.type('Nur mit Tasten');
  await page.keyboard.press('Control+Enter');
  await until(page, 'the send tried and done', () =>
    document.getElementById('status').textContent.trim() !== '' && !document.getElementById('send').matches(':disabled')
    && !/^Warte/.test(document.getElementById('status').textContent.trim()), undefined, 20000);
  const sends = page.sent.filter((s) => s.body.action === 'direct_send').map((s) => s.body.text);
  assert.deepEqual(sends, ['Nur mit Tasten']);
  await page.focus('#body');
  await page.keyboard.press('Control+End');
  await page.keyboard.press('Enter');
  assert.equal(await page.inputValue('#body'), 'Nur mit Tasten\n', 'Enter alone makes a new line');
  assert.deepEqual(await pageProblems(page), []);
});

test('Escape does not close the contact dialog while its save is in flight', async () => {
  const page = await openClient(env.browser, env.programs[0]);
  await directOnline(page);
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let holding = false;
  await page.route('**/rpc', async (route) => {
    if (route.request().postDataJSON()?.action === 'direct_add') {
      holding = true;
      await held;
    }
    await route.continue();
  });
  await page.click('#add');
  await until(page, 'the dialog open', () => document.getElementById('contactForm').open);
  await page.fill('#label', 'Emil');
  await page.fill('#ip', '10.9.9.12');
  await page.fill('#peerKey', strangerKey());
  await page.click('#save');
  await eventually(() => holding, 'the save held');
  assert.equal(await page.isDisabled('#save'), true);
  assert.equal(await page.isDisabled('#dismiss'), true);
  for (let i = 0; i < 3; i++) {
    await page.keyboard.press('Escape');
    await page.waitForTimeout(100);
    assert.equal(await page.evaluate(() => document.getElementById('contactForm').open), true, `still open after Escape ${i + 1}`);
  }
  release();
  await textIs(page, 'status', 'Kontakt gespeichert.');
  assert.equal(await page.evaluate(() => document.getElementById('contactForm').open), false);
  await textIs(page, 'thread', 'Emil');
  assert.deepEqual(await pageProblems(page), []);
});
