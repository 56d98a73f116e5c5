// The QUORVEL messenger page. In client mode (served by the program on
// 127.0.0.1) it drives the messenger through the one action endpoint "./rpc";
// in pair mode (published by the server package) it manages the devices of a
// mailbox account. Texts are always set as text, never parsed as markup, and
// elements are shown and hidden through their hidden attribute alone.
//
// The two settings below are filled in by the build when the page is
// compiled into the program (CMake cache variables QUORVEL_MAILBOX_ENDPOINT
// and QUORVEL_DOWNLOAD_BASE).
import { createCapture } from './capture.js';

const MAILBOX_ENDPOINT = '@QUORVEL_MAILBOX_ENDPOINT@';
const DOWNLOAD_BASE = '@QUORVEL_DOWNLOAD_BASE@';

const NO_ANSWER = 'Keine Antwort. Prüfe den Client und die Verbindung.';
const NOT_CONFIRMED = 'Vorgang nicht bestätigt.';
const UNKNOWN_TIME = 'Zeit unbekannt';
const WAITING = 'Warte auf die gegenseitige Freigabe. Gib dem Kontakt deine Postfachadresse.';
const OFFLINE_ENTRY = 'Lokal gespeicherte Adresse. Postfach gerade nicht verbunden.';
const MAX_CLIP_MS = 42000;
const RPC_TIMEOUT_MS = 190000;
const POLL_MS = 12000;
const NARROW_MAX = 750;
const HOLD_SLACK = 42;
const DEVICE_ID = /^[A-Za-z0-9_-]{43}$/;
const MAILBOX_ID = /^[0-9a-f]{32}$/;
const CARD = /^QV17-D1\s+([\w-]{43})\s+([0-9A-Fa-f:.]{2,45})$/;
const LAUNCH_FRAGMENT = /^#[0-9a-f]{48}$/;
const VERSION = '0.1.1';

// ---- Module values ----

const local = document.documentElement.dataset.mode === 'client' && location.hostname === '127.0.0.1';
const gate = local ? launchToken() : '1';
const origin = 'ssh://' + MAILBOX_ENDPOINT + '/u/';

// ---- Client state ----

let direct = false;
let target = null;
let book = [];
let online = false;
let change = 0;
let turn = 0;
let sendBusy = false;
let clip = null;
let previewURL = '';
let phase = 'idle';
let token = '';
let lastFeed = null;
let holdMode = false;
const urls = new Set();
let device = null;
let recorder = null;
let editing = null;
let reading = false;
// The messages drawn in the list, each as its JSON text, in order.
let drawn = [];

// A value shown as text: text as it is, a number written out, anything else empty.
const textOf = (value) => (typeof value === 'string' ? value : typeof value === 'number' ? String(value) : '');

// The entries of an address book as the page can draw them: objects with a
// text ID, each ID once; a label or an address that is no text reads as empty.
function contactsOf(list) {
  const entries = [];
  const seen = new Set();
  for (const item of Array.isArray(list) ? list : []) {
    if (item === null || typeof item !== 'object' || typeof item.id !== 'string' || !item.id || seen.has(item.id)) continue;
    seen.add(item.id);
    entries.push({ id: item.id, label: textOf(item.label), ip: textOf(item.ip), mutual: item.mutual === true });
  }
  return entries;
}

const prefix = (action) => (direct ? 'direct_' + action : action);
const short = (id) => String(id).slice(0, 6) + '…' + String(id).slice(-6);
const oneDecimal = new Intl.NumberFormat('de-DE', { minimumFractionDigits: 1, maximumFractionDigits: 1 });
const upToOneDecimal = new Intl.NumberFormat('de-DE', { maximumFractionDigits: 1 });
const dateTime = new Intl.DateTimeFormat('de-DE', { dateStyle: 'short', timeStyle: 'short' });

// Script start, step 1: the launch token moves from the address fragment into
// session storage, and the address bar loses it without a new history entry.
function launchToken() {
  try {
    if (LAUNCH_FRAGMENT.test(location.hash)) {
      sessionStorage.setItem('local-client', location.hash.slice(1));
      history.replaceState(null, '', location.pathname);
    }
    return sessionStorage.getItem('local-client') ?? '';
  } catch {
    return '';
  }
}

// ---- Shared utilities ----

const $ = (id) => document.getElementById(id);

function make(name, text = '') {
  const element = document.createElement(name);
  element.textContent = text;
  return element;
}

// A time that is no number of seconds within the date range reads as unknown.
export function when(t) {
  const date = new Date(typeof t === 'number' ? t * 1000 : NaN);
  return Number.isFinite(date.getTime()) ? dateTime.format(date) : UNKNOWN_TIME;
}

// The same words are not written again, so that a screen reader does not
// read an unchanged status once more.
function status(s) {
  const line = $(local ? 'status' : 'pairNotice');
  if (line && line.textContent !== s) line.textContent = s;
}

function show(id, yes) {
  $(id).hidden = !yes;
}

// Only the page's own sentences reach the user: they are thrown as plain
// errors. What the browser throws (a TypeError, a RangeError, a DOMException)
// is English and says nothing to the user, so it reads as a failed step.
const messageOf = (error) =>
  error instanceof Error && error.constructor === Error && error.message ? error.message : NOT_CONFIRMED;

// Text of a user or a peer inside a line of the page's own words is isolated
// for direction, so that an unclosed override in a name cannot turn the rest.
const isolated = (text) => make('bdi', text);

// The same for the plain text of a confirmation question.
const isolate = (text) => '\u2068' + text + '\u2069';

// Runs one handler as an asynchronous step; what it throws goes to the status line.
async function step(fn, ...args) {
  try {
    await fn(...args);
  } catch (error) {
    status(messageOf(error));
  }
}

function click(id, fn) {
  $(id).onclick = () => step(fn);
}

function button(title, fn) {
  const element = make('button', title);
  element.type = 'button';
  element.onclick = () => step(fn);
  return element;
}

async function rpc(action, params = {}) {
  const address = local ? './rpc' : '../../api/orlix/messenger/devices';
  let response;
  let reply;
  try {
    response = await fetch(address, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Quorvel-Messenger': gate },
      body: JSON.stringify({ action, ...params }),
      cache: 'no-store',
      redirect: 'error',
      signal: AbortSignal.timeout(RPC_TIMEOUT_MS),
    });
    reply = await response.json();
  } catch {
    throw new Error(NO_ANSWER);
  }
  if (!response.ok || reply === null || typeof reply !== 'object' || reply.ok !== true) {
    const error = reply && typeof reply === 'object' && typeof reply.error === 'string' ? reply.error : '';
    throw new Error(error || NOT_CONFIRMED);
  }
  return reply;
}

// ---- Client ----

async function start() {
  device = await rpc('device');
  $('myKey').value = textOf(device.key);
  recorder = createCapture(onCapture);
  wire();
  try {
    await switchMode(device.direct === true || device.saved == null, false);
  } finally {
    poll();
  }
}

function wire() {
  click('direct', () => (direct ? undefined : switchMode(true, true)));
  click('hub', () => (direct ? switchMode(false, true) : undefined));
  click('refresh', refresh);
  click('quit', quit);
  click('firstAction', () => welcomeRow().act());
  click('copyKey', () => copy('myKey', 'Gerätekennung'));
  click('copySite', () => copy('mySite', 'Postfachadresse'));
  click('copyCard', () => copy('myCard', 'Kontaktkarte'));
  click('shareCard', () => ($('sharing').hidden ? share() : show('sharing', false)));
  click('listen', listen);
  $('ips').addEventListener('change', () => {
    if (!$('sharing').hidden) share();
  });
  $('shareIP').addEventListener('input', drawCard);

  $('filter').addEventListener('input', people);
  click('add', () => openForm(null));
  click('edit', () => (direct && target ? openForm(target) : undefined));
  click('dismiss', () => $('contactForm').close());
  click('save', save);
  click('remove', remove);
  const form = $('contactForm');
  form.addEventListener('cancel', (event) => {
    if ($('save').disabled) event.preventDefault();
  });
  form.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && $('save').disabled) event.preventDefault();
  });
  $('card').addEventListener('input', cardInput);
  // Enter in a field of the dialog saves, as in a form; the keys and the card
  // wrap over several lines but are one line each, so Enter adds none.
  form.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.shiftKey || event.isComposing || !event.target.matches('input, textarea')) return;
    event.preventDefault();
    step(save);
  });
  for (const id of ['peerKey', 'ip'])
    $(id).addEventListener('input', () => {
      $('card').value = '';
      $('formError').textContent = '';
    });

  click('audio', () => record('audio'));
  click('video', () => record('video'));
  click('stop', () => recorder.stop());
  click('discard', discard);
  click('send', send);
  wireHold();
  trackComposerFocus();
  $('body').addEventListener('input', () => {
    token = '';
    buttons();
  });
  $('body').addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || !(event.ctrlKey || event.metaKey) || event.isComposing || event.repeat) return;
    event.preventDefault();
    $('send').click();
  });

  addEventListener('pagehide', () => {
    recorder.destroy();
    clearFeed();
  });
}

function reset() {
  if (sendBusy) return false;
  const unsent = clip || phase === 'asking' || phase === 'recording' || $('body').value.trim();
  if (unsent && !confirm('Entwurf und Aufnahme verwerfen?')) return false;
  recorder.cancel();
  $('body').value = '';
  $('composeNote').textContent = '';
  token = '';
  target = null;
  change += 1;
  turn += 1;
  lastFeed = null;
  clearFeed();
  $('thread').textContent = 'Nachrichten';
  $('destination').textContent = '';
  show('compose', false);
  show('remove', false);
  show('edit', false);
  people();
  intro();
  return true;
}

async function switchMode(next, remember) {
  if (!reset()) return;
  const epoch = change;
  direct = next;
  online = false;
  book = [];
  $('filter').value = '';
  people();

  $('identity').open = false;
  show('receiver', direct);
  show('siteLabel', !direct);
  show('sharing', false);
  show('copySite', false);
  intro();

  $('hub').setAttribute('aria-pressed', String(!direct));
  $('direct').setAttribute('aria-pressed', String(direct));
  $('scope').textContent = direct
    ? 'Direktverkehr bestätigt ein Gerät, keine Person. Der Verlauf bleibt auf dem Gerät.'
    : 'Das Postfach speichert Inhalte auf dem Server. Sichtbar sind die letzten 50 Nachrichten bis zu 30 Tage.';
  $('who').textContent = short(device.key);
  $('mySite').value = '';
  $('bookNote').textContent = '';

  const saved = device.saved;
  if (!direct && saved && typeof saved === 'object') {
    book = contactsOf(saved.contacts);
    $('mySite').value = typeof saved.id === 'string' && saved.id ? origin + saved.id : '';
    people();
  }

  $('line').textContent = direct ? 'Adressbuch …' : 'Verbindung …';
  status('');
  intro();

  try {
    if (remember) {
      await rpc('startup', { direct: next });
      if (epoch !== change) return;
    }
    const state = await rpc(prefix('state'));
    if (epoch !== change) return;
    setBook(state);
    if (!book.length) {
      $('identity').open = true;
      status(
        direct
          ? 'Tauscht Gerätekennung und IP aus und legt euch gegenseitig als Kontakte an.'
          : 'Tauscht eure Postfachadressen aus und speichert euch gegenseitig.',
      );
    }
  } catch (error) {
    if (epoch !== change) return;
    $('identity').open = true;
    $('line').textContent = 'Offline';
    status(messageOf(error));
    $('bookNote').textContent = book.length ? 'Letzter lokaler Stand. Keine aktuelle Freigabeprüfung.' : '';
  }
}

function setBook(result) {
  online = true;
  book = contactsOf(result.contacts);
  people();
  intro();
  $('who').textContent = direct ? short(device.key) : textOf(result.label);
  show('copySite', !direct && Boolean(result.id));

  if (!direct) {
    device.saved = result;
    $('mySite').value = typeof result.id === 'string' && result.id ? origin + result.id : '';
    $('line').textContent = 'SSH · ' + MAILBOX_ENDPOINT;
    $('bookNote').textContent =
      result.cached === false ? 'Lokales Speichern fehlgeschlagen.' : 'Kontakte auf diesem Gerät gespeichert.';
    return;
  }

  const select = $('ips');
  const listenIP = typeof result.listen_ip === 'string' ? result.listen_ip : '';
  const wanted = listenIP || select.value;
  const ips = (Array.isArray(result.ips) ? result.ips : []).filter(
    (ip) => typeof ip === 'string' && !ip.startsWith('127.') && ip !== '::1',
  );
  select.replaceChildren(
    ...ips.map((ip) => {
      const option = make('option', ip);
      option.value = ip;
      return option;
    }),
  );
  if (ips.includes(wanted)) select.value = wanted;
  if (!ips.length) {
    const option = make('option', 'Keine Netzadresse verfügbar');
    option.value = '';
    select.append(option);
  }

  const on = result.listen === true;
  $('ipHint').textContent = on
    ? 'Empfang aktiv auf ' + listenIP + ' bis zum Ausschalten oder Beenden.'
    : ips.length
      ? 'Für Antworten Empfang einschalten. Der Client öffnet keine Routerports.'
      : 'Prüfe deine Netzwerkverbindung und wähle „Aktualisieren“.';
  if (!book.length && !target) $('identity').open = true;
  $('direct').textContent = on ? 'Direkt 1:1 · Empfang an' : 'Direkt 1:1';
  select.disabled = on;
  const listenButton = $('listen');
  listenButton.disabled = !on && !select.value;
  listenButton.textContent = on ? 'Empfang ausschalten' : 'Empfang einschalten';
  listenButton.dataset.on = on ? '1' : '0';
  $('line').textContent = on ? 'Direktempfang · Port 2343' : 'Direktempfang aus';
  $('bookNote').textContent = 'Direktkontakte bleiben auf diesem Gerät.';
}

// The welcome block's rows; the first one that matches fills the block, and
// the button acts by the row that matches when it is clicked.
function welcomeRow() {
  if (book.length)
    return {
      title: 'Mit wem möchtest du schreiben?',
      help: 'Wähle einen Kontakt im Adressbuch.',
      action: 'Kontakt suchen',
      act: () => $('filter').focus(),
    };
  if (direct)
    return {
      title: 'Tauscht zuerst eure Kontaktkarten aus.',
      help: 'Gib deine Karte über einen vertrauten Weg weiter. Die Karte deines Gegenübers kannst du unter „+ Kontakt“ einfügen. Für Antworten musst du den Empfang einschalten.',
      action: 'Eigene Karte erstellen',
      act: share,
    };
  if (online)
    return {
      title: 'Dein persönliches Postfach',
      help: 'Tauscht die Postfachadressen aus und tragt euch gegenseitig im Adressbuch ein.',
      action: 'Kontakt hinzufügen',
      act: () => openForm(null),
    };
  return {
    title: 'Dein persönliches Postfach',
    help: 'Öffne „Mein Gerät“, um deine Kennung mit m-oxa zu koppeln.',
    action: 'Mein Gerät öffnen',
    act: () => {
      $('identity').open = true;
      $('copyKey').focus();
    },
  };
}

function intro() {
  show('welcome', !target);
  show('feed', Boolean(target));
  $('routeTitle').textContent = direct ? 'Direkt 1:1 · SSH' : 'Postfach · SSH';
  if (target) return;
  const row = welcomeRow();
  $('welcomeTitle').textContent = row.title;
  $('welcomeHelp').textContent = row.help;
  $('firstAction').textContent = row.action;
}

// During a send the conversation is held (as for every other departure), and
// the status line keeps saying that the send waits for its receipt.
async function refresh() {
  if (sendBusy) return;
  if (!target || !online) return switchMode(direct, false);
  const epoch = change;
  const open = target;
  const state = await rpc(prefix('state'));
  if (epoch !== change || sendBusy) return;
  const entry = contactsOf(state.contacts).find((contact) => contact.id === open.id);
  // The other side has saved this contact too: the conversation opens.
  const approved = entry && !direct && entry.ip === open.ip && open.mutual !== true && entry.mutual === true;
  if (!entry || entry.ip !== open.ip || (entry.mutual !== open.mutual && !approved)) {
    say('Kontakt oder Freigabe geändert. Prüfe den Kontakt erneut.');
    online = false;
    buttons();
    return;
  }
  setBook(state);
  target = book.find((contact) => contact.id === open.id);
  people();
  if (approved) openComposer();
  await fetchThread();
  if (epoch === change && !sendBusy) status('Verlauf aktualisiert.');
}

// ---- The device panel ----

async function copy(field, text) {
  const input = $(field);
  if (!input.value) return;
  try {
    await navigator.clipboard.writeText(input.value);
    status(text + ' kopiert.');
  } catch {
    input.focus();
    input.select();
    status('Text markiert. Wähle „Kopieren“ auf deinem Gerät.');
  }
}

function share() {
  $('identity').open = true;
  show('sharing', true);
  const ip = $('ips').value;
  $('shareIP').value = ip.startsWith('127.') || ip === '::1' ? '' : ip;
  drawCard();
  $('shareIP').focus();
}

function drawCard() {
  const ip = $('shareIP').value.trim();
  $('myCard').value = validIP(ip) ? 'QV17-D1 ' + device.key + ' ' + ip : '';
  const empty = !$('myCard').value;
  $('copyCard').disabled = empty;
  $('shareIP').setAttribute('aria-invalid', String(empty));
}

// The IP check for contact cards and the direct contact form.
export function validIP(text) {
  const groups = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(text);
  if (groups)
    return groups.slice(1).every((group) => Number(group) < 256 && String(Number(group)) === group) && text !== '0.0.0.0';
  if (!text.includes(':') || !/^[0-9A-Fa-f:.]+$/.test(text)) return false;
  try {
    return new URL('http://[' + text + ']/').hostname !== '[::]';
  } catch {
    return false;
  }
}

async function listen() {
  const on = $('listen').dataset.on === '1';
  const ip = on ? '' : $('ips').value;
  if (!on && !confirm('Direkten Empfang auf ' + ip + ' für gespeicherte Geräte bis zum Ausschalten oder Beenden erlauben?'))
    return;
  const state = await rpc('direct_listen', { ip });
  if (!direct) return;
  setBook(state);
  status(ip ? 'Empfang aktiv auf ' + ip + ' · TCP 2343' : 'Empfang ausgeschaltet.');
}

async function quit() {
  if (!reset()) return;
  recorder.destroy();
  try {
    await rpc('quit');
  } catch (error) {
    // The page stays usable, so it gets a working recorder again.
    recorder = createCapture(onCapture);
    throw error;
  }
  try {
    sessionStorage.removeItem('local-client');
  } catch {
    // Without session storage there is no token to remove.
  }
  const words = make('p', 'Messenger beendet. Du kannst diesen Tab schließen.');
  words.className = 'farewell panel';
  document.body.replaceChildren(words);
}

// ---- Address book and contact form ----

// The avatar's letter: the first visible character of the label (a whole
// code point, past white space, format and control characters and marks).
function initial(label) {
  const first = /[^\p{White_Space}\p{C}\p{M}]/u.exec(label);
  return first ? first[0].toLocaleUpperCase('de-DE') : '·';
}

function personButton(entry) {
  const item = button('', () => openConversation(entry));
  const avatar = make('span', initial(entry.label));
  avatar.className = 'avatar';
  avatar.setAttribute('aria-hidden', 'true');
  const name = isolated(entry.label);
  name.className = 'name';
  const state = direct ? entry.ip : !online ? 'Offline' : entry.mutual === true ? 'Freigegeben' : 'Wartet';
  const second = make('small', state + ' · ' + short(entry.id));
  const text = make('span');
  text.className = 'person';
  text.append(name, second);
  item.append(avatar, text);
  item.setAttribute('aria-pressed', String(Boolean(target) && target.id === entry.id));
  item.dataset.id = entry.id;
  return item;
}

// Redrawing keeps the keyboard focus on the entry that had it.
function people() {
  const needle = $('filter').value.toLocaleLowerCase('de-DE');
  const list = $('people');
  const focused = list.contains(document.activeElement) ? document.activeElement.dataset.id : undefined;
  list.replaceChildren();
  for (const entry of book) {
    const haystack = (entry.label + ' ' + entry.id + ' ' + entry.ip).toLocaleLowerCase('de-DE');
    if (haystack.includes(needle)) list.append(personButton(entry));
  }
  if (!list.children.length) {
    const empty = make('p', needle ? 'Kein Treffer.' : 'Mit „+ Kontakt“ eine Adresse speichern.');
    empty.className = 'empty';
    list.append(empty);
  }
  if (focused !== undefined)
    [...list.querySelectorAll('button')].find((item) => item.dataset.id === focused)?.focus({ preventScroll: true });
}

// "An <name> · <short ID>", the name isolated for direction.
function addressee(entry) {
  $('to').replaceChildren('An ', isolated(entry.label), ' · ' + short(entry.id));
}

// A conversation that cannot be written to says why in its own panel.
function feedNote(text) {
  clearFeed();
  const note = make('p', text);
  note.className = 'note';
  $('feed').append(note);
}

function openComposer() {
  show('compose', true);
  buttons();
}

async function openConversation(entry) {
  if ((target && target.id === entry.id) || !reset()) return;
  target = entry;
  people();
  intro();
  $('identity').open = false;
  $('thread').textContent = entry.label;
  $('destination').textContent = direct ? entry.ip + ' · ' + entry.id : origin + entry.id;
  addressee(entry);
  show('remove', online);
  show('edit', direct && online);
  if (!online) {
    status(OFFLINE_ENTRY);
    feedNote(OFFLINE_ENTRY);
    return;
  }
  if (!direct && entry.mutual !== true) {
    status(WAITING);
    feedNote(WAITING);
    return;
  }
  openComposer();
  status('');
  const fetching = fetchThread();
  if (innerWidth <= NARROW_MAX) $('thread').scrollIntoView({ block: 'start' });
  await fetching;
}

function openForm(contact) {
  if (!online) throw new Error('Verbinde zuerst das Postfach oder wähle Direkt 1:1.');
  editing = contact ?? null;
  $('contactHeading').textContent = editing ? 'Adresse ändern' : 'Kontakt hinzufügen';
  $('formMode').textContent = direct ? 'Direkt 1:1' : 'Postfach';
  $('keyLabel').textContent = direct ? 'Gerätekennung' : 'Postfachadresse';
  $('contactNote').textContent = editing
    ? 'Die Gerätekennung und der Verlauf bleiben erhalten. Prüfe die neue IP vor der Änderung.'
    : direct
      ? 'Vergleiche die Gerätekennung persönlich oder über einen vertrauten Weg. Erst beim Speichern erteilst du die Freigabe.'
      : 'Beide Seiten müssen einander als Kontakt speichern.';
  $('formError').textContent = '';
  $('card').value = '';
  $('peerKey').readOnly = Boolean(editing);
  $('peerKey').value = editing ? editing.id : '';
  $('label').value = editing ? String(editing.label ?? '') : '';
  $('ip').value = editing ? String(editing.ip ?? '') : '';
  show('ipLabel', direct);
  show('cardLabel', direct);
  $('contactForm').showModal();
  $(editing ? 'ip' : 'label').focus();
}

// The contact card's fields, or null when the text is no complete card.
export function cardParts(text) {
  const found = CARD.exec(String(text).trim());
  return found && validIP(found[2]) ? { id: found[1], ip: found[2] } : null;
}

function parseCard() {
  const card = cardParts($('card').value);
  if (!card)
    throw new Error('Kontaktkarte unvollständig. Füge die ganze Karte ein oder trage IP und Kennung einzeln ein.');
  if (editing && card.id !== editing.id)
    throw new Error('Die Karte gehört zu einem anderen Gerät. Lege dafür einen neuen Kontakt an.');
  if (card.id === device.key) throw new Error('Das ist deine eigene Karte. Du brauchst die Karte des anderen Geräts.');
  return card;
}

function cardInput() {
  $('formError').textContent = '';
  if (!$('card').value.trim()) return;
  try {
    const card = parseCard();
    $('peerKey').value = card.id;
    $('ip').value = card.ip;
  } catch (error) {
    $('formError').textContent = messageOf(error);
  }
}

// While a save runs the dialog stays open. A cancelled "cancel" event is not
// enough: chromium lets the second or third Escape press close the dialog
// anyway, so the dialog also takes no close requests meanwhile ("closedby").
function lockForm(locked) {
  $('save').disabled = locked;
  $('dismiss').disabled = locked;
  if (locked) $('contactForm').setAttribute('closedby', 'none');
  else $('contactForm').removeAttribute('closedby');
}

async function save() {
  if ($('save').disabled) return;
  const edited = editing;
  const label = $('label').value.trim();
  const ip = $('ip').value.trim();
  let id = $('peerKey').value.trim();
  try {
    if (direct && $('card').value.trim()) {
      const card = parseCard();
      if (card.id !== id || card.ip !== ip) throw new Error('Prüfe die Kontaktkarte noch einmal.');
    }
    if (!direct && id.startsWith(origin)) id = id.slice(origin.length);
    if (!label) throw new Error('Gib dem Kontakt einen Namen.');
    if (direct && !validIP(ip)) throw new Error('Bitte gib eine IPv4- oder IPv6-Adresse ohne Port ein.');
    if (!(direct ? DEVICE_ID : MAILBOX_ID).test(id)) throw new Error('Bitte prüfe die vollständige Adresse oder Kennung.');
    const question = [
      edited ? 'Adresse von ' + isolate(label) + ' ändern?' : isolate(label) + ' für Nachrichten freigeben?',
      direct ? ip + ' · ' + id : id,
      'Vergleiche die vollständige Kennung vor dem Bestätigen.',
    ].join('\n\n');
    if (!confirm(question)) return;
    if (!edited && !reset()) return;
    lockForm(true);
    const epoch = change;
    let reply;
    if (edited) reply = await rpc('direct_update', { label, id, ip, previous_ip: String(edited.ip ?? '') });
    else reply = await rpc(prefix('add'), direct ? { label, id, ip } : { label, id });
    const state = direct ? await rpc('direct_state') : reply;
    if (epoch !== change) return;
    $('contactForm').close();
    $('filter').value = '';
    setBook(state);
    if (edited) {
      const entry = book.find((contact) => contact.id === id);
      if (!entry) {
        reset();
        return;
      }
      target = entry;
      people();
      $('thread').textContent = entry.label;
      $('destination').textContent = entry.ip + ' · ' + entry.id;
      addressee(entry);
      lastFeed = null;
      await fetchThread();
    } else {
      [...$('people').querySelectorAll('button')].find((item) => item.dataset.id === id)?.click();
    }
    status(edited ? 'Adresse aktualisiert. Der Verlauf bleibt erhalten.' : 'Kontakt gespeichert.');
  } catch (error) {
    if ($('contactForm').open) $('formError').textContent = messageOf(error);
    else status(messageOf(error));
  } finally {
    lockForm(false);
  }
}

async function remove() {
  if (!target) return;
  const id = target.id;
  if (!confirm('Kontakt aus diesem Adressbuch entfernen?') || !reset()) return;
  const epoch = change;
  const reply = await rpc(prefix('remove'), { id });
  if (epoch !== change) return;
  const state = direct ? await rpc('direct_state') : reply;
  if (epoch !== change) return;
  setBook(state);
  status('Kontakt entfernt.');
}

// ---- Conversation and sending ----

function clearFeed() {
  for (const url of urls) URL.revokeObjectURL(url);
  urls.clear();
  drawn = [];
  $('feed').replaceChildren();
}

// A message of a conversation reply as the page draws it, or null for an
// entry that is no message object. Fields of the wrong type read as absent:
// a time that is no number shows as unknown, a clip length outside 1 ms to
// 42 s is not shown.
function readMessage(item) {
  if (item === null || typeof item !== 'object' || Array.isArray(item)) return null;
  const clipKind = item.kind === 'audio' || item.kind === 'video' ? item.kind : null;
  const duration = item.duration_ms;
  return {
    id: typeof item.id === 'string' ? item.id : '',
    kind: clipKind,
    text: typeof item.text === 'string' ? item.text : '',
    created: item.created,
    mine: item.mine === true,
    durationMs: Number.isFinite(duration) && duration >= 1 && duration <= MAX_CLIP_MS ? duration : null,
  };
}

// Fetches the open conversation and draws what is new. Messages already drawn
// stay as they are (an open player keeps playing, a screen reader is not given
// the history again); only when the reply no longer begins with them is the
// list drawn anew. The reply counts as drawn only once it is drawn whole.
async function fetchThread() {
  const open = target;
  const epoch = change;
  const number = ++turn;
  if (!open || !online || (!direct && open.mutual !== true)) return false;
  const reply = await rpc(prefix('thread'), { peer: open.id });
  if (epoch !== change || number !== turn || !target || target.id !== open.id) return false;
  const items = Array.isArray(reply.messages) ? reply.messages : [];
  const text = JSON.stringify(items);
  if (text === lastFeed) return false;
  const keys = items.map((item) => JSON.stringify(item) ?? 'null');
  const feed = $('feed');
  const hold = feed.scrollHeight - feed.scrollTop - feed.clientHeight > HOLD_SLACK && lastFeed !== null && !sendBusy;
  const place = feed.scrollTop;
  const appending = lastFeed !== null && drawn.length > 0 && drawn.every((key, i) => key === keys[i]);
  const articles = items
    .slice(appending ? drawn.length : 0)
    .map(readMessage)
    .filter(Boolean)
    .map((message) => bubble(message, open));
  if (!appending) clearFeed();
  feed.append(...articles);
  if (!feed.querySelector('article')) {
    const empty = make('p', 'Noch keine Nachrichten mit ');
    empty.append(isolated(open.label), '.');
    feed.replaceChildren(empty);
  }
  drawn = keys;
  lastFeed = text;
  feed.scrollTop = hold ? place : feed.scrollHeight;
  return true;
}

function bubble(message, open) {
  const item = make('article');
  if (message.mine) item.className = 'mine';
  if (message.kind) {
    const length = message.durationMs === null ? '' : ' · ' + oneDecimal.format(message.durationMs / 1000) + ' s';
    const title = (message.kind === 'audio' ? 'Sprache' : 'Video') + length;
    const play = button(title + ' ▶', () => playClip(item, play, title, message, open));
    play.className = 'play';
    play.disabled = !message.id;
    item.append(play);
  }
  if (message.text) item.append(make('p', message.text));
  const line = make('small');
  line.append(message.mine ? 'Du' : isolated(open.label), ' · ' + when(message.created));
  item.append(line);
  return item;
}

// One click fetches the clip and plays it. The stored length stays beside the
// player, whose own display may lack it (the browser's recorded WebM carries
// no duration), and the player is scrolled into view.
async function playClip(item, play, title, message, open) {
  const epoch = change;
  const refocus = document.activeElement === play;
  play.disabled = true;
  let reply;
  try {
    reply = await rpc(prefix('media'), { peer: open.id, id: message.id });
  } finally {
    play.disabled = false;
  }
  if (epoch !== change || !item.isConnected) return;
  let bytes;
  try {
    bytes = Uint8Array.from(atob(reply.data), (c) => c.charCodeAt(0));
  } catch {
    throw new Error(NO_ANSWER);
  }
  const url = URL.createObjectURL(new Blob([bytes], { type: textOf(reply.mime) }));
  urls.add(url);
  const player = clipPlayer(message.kind, url);
  player.setAttribute('aria-label', title);
  player.addEventListener('error', () =>
    status(
      'Dieser Browser kann die Aufnahme nicht wiedergeben. Bitte verwende einen Browser mit MP4- und WebM-Unterstützung.',
    ),
  );
  const label = make('span', title);
  label.className = 'length';
  play.replaceWith(label, player);
  if (refocus) player.focus({ preventScroll: true });
  // Again once its size is known and when the picture changes its size.
  const reveal = () => player.scrollIntoView({ block: 'nearest' });
  reveal();
  player.addEventListener('loadedmetadata', reveal, { once: true });
  player.addEventListener('resize', reveal, { once: true });
  knownLength(player).then(() => player.play().catch(() => {}));
}

// A player with controls and inline playback for a clip at that address.
function clipPlayer(kind, url) {
  const player = make(kind === 'video' ? 'video' : 'audio');
  player.controls = true;
  player.playsInline = true;
  player.preload = 'metadata';
  player.src = url;
  return player;
}

// Chromium's recorded WebM carries no duration, so the player would show 0:00
// with its slider at the end. A seek far past the end makes the browser find
// the real length; then the player goes back to the start. Resolves once the
// length is known or the browser gave up on it.
function knownLength(player) {
  return new Promise((resolve) => {
    const settle = () => {
      if (player.duration !== Infinity) {
        player.removeEventListener('durationchange', settle);
        player.removeEventListener('error', settle);
        if (player.currentTime !== 0) player.currentTime = 0;
        resolve();
      }
    };
    player.addEventListener('error', () => resolve(), { once: true });
    const measure = () => {
      if (player.duration !== Infinity) return resolve();
      player.addEventListener('durationchange', settle);
      player.currentTime = Number.MAX_SAFE_INTEGER;
    };
    if (player.readyState >= 1) measure();
    else player.addEventListener('loadedmetadata', measure, { once: true });
  });
}

function playing() {
  return [...$('feed').querySelectorAll('audio, video')].some((player) => !player.paused && !player.ended);
}

const composerIdle = () => !sendBusy && !clip && phase !== 'asking' && phase !== 'recording';

// A poll that brings news or comes through after a failed one leaves no older
// notice standing ("Kontakt gespeichert.", the failure), unless the composer
// is busy and the line speaks of it.
function poll() {
  let failure = '';
  setInterval(async () => {
    if (reading || sendBusy || document.hidden || !target || !online || playing()) return;
    reading = true;
    try {
      const news = await fetchThread();
      const line = $('status').textContent;
      if ((news && composerIdle()) || (failure && line === failure)) status('');
      failure = '';
    } catch (error) {
      failure = messageOf(error);
      status(failure);
    } finally {
      reading = false;
    }
  }, POLL_MS);
}

// The composer's state is said on the status line (for screen readers, once)
// and repeated beside the composer's buttons, where the user looks, also
// when the status line is scrolled out of view. An outcome (sent, failed,
// discarded) out of view is scrolled into view; nothing scrolls while a
// recording is asked for or runs, when the page must stay under the finger.
function say(text) {
  status(text);
  const note = $('composeNote');
  if (note.textContent === text) return;
  note.textContent = text;
  if (!text || holdMode || phase === 'asking' || phase === 'recording' || !note.checkVisibility()) return;
  const box = note.getBoundingClientRect();
  if (box.top < 0 || box.bottom > innerHeight) note.scrollIntoView({ block: 'nearest' });
}

function buttons() {
  const active = phase === 'asking' || phase === 'recording';
  const busy = active || Boolean(clip) || sendBusy || !online || !target;
  $('audio').disabled = busy;
  $('video').disabled = busy;
  if (!holdMode) $('hold').disabled = busy;
  show('stop', active);
  show('discard', active || Boolean(clip));
  $('discard').disabled = sendBusy;
  $('body').disabled = sendBusy;
  $('edit').disabled = sendBusy;
  const send = $('send');
  send.disabled = active || sendBusy || !target || !online || (!clip && !$('body').value.trim());
  if (sendBusy) send.setAttribute('aria-busy', 'true');
  else send.removeAttribute('aria-busy');
  keepFocus();
}

// The composer control that had the keyboard focus last, while the focus is
// in the composer; a control that is disabled or hidden under it hands the
// focus on to the next useful one.
let composerFocus = null;
const usable = (element) => element.isConnected && !element.disabled && element.checkVisibility();

function trackComposerFocus() {
  const inside = (node) => $('compose').contains(node);
  document.addEventListener('focusin', (event) => (composerFocus = inside(event.target) ? event.target : null));
  document.addEventListener('pointerdown', (event) => {
    if (!inside(event.target)) composerFocus = null;
  });
}

function keepFocus() {
  const now = document.activeElement;
  if (!composerFocus || (now && now !== document.body && usable(now))) return;
  const next = [composerFocus, $('stop'), $('send'), $('body')].find(usable);
  if (next && next !== now) next.focus({ preventScroll: true });
}

function onCapture(event) {
  const previous = phase;
  phase = event.state;
  if (phase === 'asking') say('Erlaube den Gerätezugriff. Erst die Vorschau, dann Senden.');
  else if (phase === 'error') say(event.message);
  else if (phase === 'recording')
    say('Aufnahme läuft · ' + (event.kind === 'video' ? 'Kamera und Mikrofon' : 'Mikrofon'));
  else if (phase === 'idle' && (previous === 'asking' || previous === 'recording')) say('Aufnahme abgebrochen.');

  const live = $('live');
  const camera = phase === 'recording' && event.kind === 'video';
  if (camera) {
    if (live.srcObject !== event.stream) {
      live.srcObject = event.stream;
      live.play().catch(() => {});
    }
  } else if (live.srcObject) {
    live.srcObject = null;
  }
  show('live', camera);

  $('hold').classList.toggle('live', phase === 'recording' && holdMode);
  const recording = phase === 'recording';
  show('recording', recording);
  $('progress').value = recording ? event.elapsedMs : 0;
  const timer = recording ? oneDecimal.format(event.elapsedMs / 1000) + ' / 42 s' : '';
  if ($('timer').textContent !== timer) $('timer').textContent = timer;

  if (!recording) {
    if (previewURL) URL.revokeObjectURL(previewURL);
    previewURL = '';
    clip = null;
    $('draft').replaceChildren();
  }

  if (phase === 'ready') {
    previewURL = URL.createObjectURL(event.blob);
    $('draft').append(previewCaption(event), previewPlayer(event));
    requestAnimationFrame(() => {
      const send = $('send');
      if (send.getBoundingClientRect().bottom > innerHeight) send.scrollIntoView({ block: 'nearest' });
      const feed = $('feed');
      feed.scrollTop = feed.scrollHeight;
    });
    clip = event;
    token = '';
    say('Vorschau · ' + oneDecimal.format(event.elapsedMs / 1000) + ' s. Nur „Senden“ überträgt die Aufnahme.');
  }
  buttons();
}

const UNSENT = ' s · Noch nicht gesendet';
const SENDING = ' s · Wird gesendet …';

function previewCaption(event) {
  const caption = make('p');
  caption.className = 'caption';
  const tag = make('strong', 'VORSCHAU');
  const what = make('span', event.kind === 'video' ? 'Videonachricht' : 'Sprachnachricht');
  const length = make('span', upToOneDecimal.format(event.elapsedMs / 1000) + UNSENT);
  length.id = 'draftState';
  length.dataset.seconds = upToOneDecimal.format(event.elapsedMs / 1000);
  caption.append(tag, ' ', what, ' ', length);
  return caption;
}

function previewPlayer(event) {
  const player = clipPlayer(event.kind, previewURL);
  knownLength(player);
  return player;
}

// While a send runs, the preview's caption and the line beside the composer
// say so, with the seconds it has taken.
function sendingShown(started) {
  const state = $('draftState');
  if (state) state.textContent = state.dataset.seconds + (started === null ? UNSENT : SENDING);
  clearInterval(sendTicker);
  if (started === null) return;
  const tick = () => {
    $('composeNote').textContent = 'Wird gesendet … ' + Math.floor((Date.now() - started) / 1000) + ' s';
  };
  tick();
  sendTicker = setInterval(tick, 1000);
}
let sendTicker = 0;

function record(kind) {
  if (!online || sendBusy || !target || clip || phase === 'asking' || phase === 'recording') return;
  token = '';
  recorder.start(kind);
}

function discard() {
  recorder.cancel();
  token = '';
  say('Aufnahme verworfen.');
}

function wireHold() {
  const hold = $('hold');
  hold.addEventListener('contextmenu', (event) => event.preventDefault());
  hold.addEventListener('pointerdown', (event) => {
    if (event.button !== 0 || !event.isPrimary || hold.disabled) return;
    event.preventDefault();
    hold.setPointerCapture(event.pointerId);
    holdMode = true;
    record('audio');
  });
  hold.addEventListener('keydown', (event) => {
    if (event.key !== ' ' || event.repeat || hold.disabled) return;
    event.preventDefault();
    holdMode = true;
    record('audio');
  });
  hold.addEventListener('pointerup', release);
  hold.addEventListener('lostpointercapture', release);
  hold.addEventListener('keyup', (event) => {
    if (event.key !== ' ') return;
    // The released Space would also click the button.
    event.preventDefault();
    release();
  });
  hold.addEventListener('blur', () => {
    if (holdMode && !hold.hasPointerCapture(1)) release();
  });
  hold.addEventListener('pointercancel', () => {
    holdMode = false;
    recorder.cancel();
    buttons();
  });
  // Enter and the click of a screen reader cannot hold the button: they
  // start a recording as "Audio" does, and "Stopp" ends it.
  hold.addEventListener('click', (event) => {
    if (event.detail === 0 && !holdMode) record('audio');
  });
}

function release() {
  if (!holdMode) return;
  holdMode = false;
  const asking = phase === 'asking';
  recorder.stop();
  if (asking) say('Für die erste Mikrofonfreigabe „Audio“ antippen.');
  buttons();
}

function clipData(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).slice(String(reader.result).lastIndexOf(',') + 1));
    reader.onerror = () => reject(new Error('Aufnahme unlesbar.'));
    try {
      reader.readAsDataURL(blob);
    } catch {
      reject(new Error('Aufnahme unlesbar.'));
    }
  });
}

async function send() {
  if ($('send').disabled || sendBusy || !target) return;
  const peer = target.id;
  const action = prefix('send');
  const waiting = clip;
  sendBusy = true;
  buttons();
  say('Warte auf Empfangsbestätigung …');
  sendingShown(Date.now());
  try {
    if (!token) token = crypto.randomUUID().replaceAll('-', '').toLowerCase();
    const message = { peer, token, kind: waiting ? waiting.kind : 'text', text: $('body').value.trim() };
    if (waiting) {
      message.mime = waiting.blob.type.split(';')[0];
      message.duration_ms = Math.min(MAX_CLIP_MS, Math.max(1, Math.round(waiting.elapsedMs)));
      message.data = await clipData(waiting.blob);
    }
    await rpc(action, message);
    sendingShown(null);
    recorder.cancel();
    $('body').value = '';
    token = '';
    say(direct ? 'Eingang am Gerät bestätigt.' : 'Im Postfach gespeichert.');
    // The message is delivered; a conversation that cannot be fetched now
    // comes with the next poll and does not make the send look failed.
    await fetchThread().catch(() => {});
  } catch (error) {
    sendingShown(null);
    say(messageOf(error));
  } finally {
    sendBusy = false;
    buttons();
  }
}

// ---- Pairing page ----

const DOWNLOADS = [
  ['windows-amd64', 'Windows x64', true],
  ['linux-amd64', 'Linux x64', true],
  ['linux-arm64', 'Linux ARM64', true],
  ['darwin-amd64', 'Mac · Intel', true],
  ['darwin-arm64', 'Mac · Apple-Chip', true],
  ['android-arm64', 'Android · Test', true],
  ['server', 'Server · Ubuntu', false],
  ['kopplung', 'Kopplungshilfe', false],
];

async function pairing() {
  const manifest = document.createElement('link');
  manifest.rel = 'manifest';
  manifest.href = 'manifest.webmanifest';
  document.head.append(manifest);
  downloadCards();

  let allowed;
  try {
    const response = await fetch('../../api/orlix/studio/state', {
      headers: { 'X-Quorvel-Studio': '1' },
      cache: 'no-store',
    });
    const reply = await response.json();
    allowed = reply !== null && typeof reply === 'object' && reply.allowed === true;
  } catch {
    throw new Error(NO_ANSWER);
  }
  if (!allowed) {
    show('signin', true);
    return;
  }
  try {
    drawDevices((await rpc('devices')).devices);
  } catch (error) {
    show('signin', true);
    status(messageOf(error));
    return;
  }
  show('devices', true);
  click('pair', pair);
  // Enter in either field pairs, as in a form; the key field wraps the key
  // over lines but takes no line break.
  for (const id of ['deviceLabel', 'pairKey'])
    $(id).addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' || event.isComposing) return;
      event.preventDefault();
      step(pair);
    });
}

function downloadCards() {
  for (const [key, name, platform] of DOWNLOADS) {
    const file = platform ? 'quorvel-messenger-' + VERSION + '-' + key + '.zip' : 'quorvel-messenger-' + key + '-' + VERSION + '.zip';
    const address = DOWNLOAD_BASE + file;
    const card = make('div');
    card.className = 'download';
    const archive = make('a', name + ' ↓');
    archive.href = address;
    const sum = make('a', 'SHA-256');
    sum.href = address + '.sha256';
    sum.className = 'sum';
    card.append(archive, sum);
    $(platform ? 'platforms' : 'extras').append(card);
  }
}

// Entries that are no object or carry no text key cannot be revoked and are
// left out; a label that is no text reads as empty, an expiry that is no
// number as an unknown time.
function drawDevices(devices) {
  const list = $('deviceList');
  list.replaceChildren();
  for (const entry of Array.isArray(devices) ? devices : []) {
    if (entry === null || typeof entry !== 'object' || typeof entry.key !== 'string' || !entry.key) continue;
    list.append(deviceRow(textOf(entry.label), entry.key, entry.expires));
  }
  if (!list.children.length) {
    const empty = make('li', 'Noch kein Gerät gekoppelt.');
    empty.className = 'empty';
    list.append(empty);
  }
}

function deviceRow(label, key, expires) {
  const row = make('li');
  const revoke = button('Zugriff entziehen', async () => {
    if (!confirm('Gerät „' + isolate(label) + '“ vom Postfach trennen?')) return;
    drawDevices((await rpc('revoke', { key })).devices);
    status('Gerät getrennt.');
  });
  // Each button is named by its device, not only "Zugriff entziehen".
  revoke.setAttribute('aria-label', 'Zugriff entziehen · ' + label);
  const name = make('h3');
  name.append(isolated(label));
  const shownKey = make('span', key);
  shownKey.className = 'key';
  const line = make('small');
  line.append(shownKey, ' · bis ' + when(expires));
  row.append(name, line, revoke);
  return row;
}

async function pair() {
  const key = $('pairKey').value.trim();
  const label = $('deviceLabel').value.trim();
  if (!DEVICE_ID.test(key) || !label) throw new Error('Gib Name und vollständige Gerätekennung ein.');
  if (!confirm('Nur eigene Geräte verbinden. Stimmt diese Kennung mit deinem Client überein?\n\n' + key)) return;
  drawDevices((await rpc('pair', { key, label })).devices);
  $('pairKey').value = '';
  $('deviceLabel').value = '';
  status('Gerät gekoppelt. Wähle im Client „Aktualisieren“.');
}

// ---- Script start ----

step(local ? start : pairing);
