// The QUORVEL messenger page. In client mode (served by the program on
// 127.0.0.1) it drives the messenger through the one action endpoint "./rpc";
// in pair mode (published by the server package) it manages the devices of a
// mailbox account. Texts are always set as text, never parsed as markup, and
// elements are shown and hidden through their hidden attribute alone.
//
// The three settings below are filled in by the build when the page is
// compiled into the program (the CMake cache variables
// QUORVEL_MAILBOX_ENDPOINT and QUORVEL_DOWNLOAD_BASE, and the project's
// version).
import { createCapture } from './capture.js';

const MAILBOX_ENDPOINT = '@QUORVEL_MAILBOX_ENDPOINT@';
const DOWNLOAD_BASE = '@QUORVEL_DOWNLOAD_BASE@';
const VERSION = '@QUORVEL_VERSION@';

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

// ---- Module values ----

const local = document.documentElement.dataset.mode === 'client' && location.hostname === '127.0.0.1';
// The launch token that every request carries in its X-Quorvel-Messenger header.
const requestToken = local ? launchToken() : '1';
const origin = 'ssh://' + MAILBOX_ENDPOINT + '/u/';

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

// ---- Page elements ----

// Every element of the page that the script works with, looked up once by its
// id (a module script runs once the document is parsed). Both modes' elements
// are in the page; each mode uses its own.
const ui = Object.fromEntries(
  [
    // Both modes
    'status', 'quit',
    // Route bar and device panel
    'direct', 'hub', 'refresh', 'line', 'identity', 'who', 'myKey', 'copyKey', 'siteLabel', 'mySite', 'copySite',
    'receiver', 'ips', 'listen', 'shareCard', 'ipHint', 'sharing', 'shareIP', 'myCard', 'copyCard', 'scope',
    // Address book and contact form
    'add', 'filter', 'people', 'bookNote', 'contactForm', 'formMode', 'contactHeading', 'label', 'cardLabel', 'card',
    'ipLabel', 'ip', 'keyLabel', 'peerKey', 'contactNote', 'formError', 'dismiss', 'save',
    // Conversation and composer
    'routeTitle', 'thread', 'edit', 'remove', 'destination', 'welcome', 'welcomeTitle', 'welcomeHelp', 'firstAction',
    'feed', 'compose', 'live', 'draft', 'recording', 'timer', 'progress', 'to', 'body', 'hold', 'audio', 'video',
    'stop', 'discard', 'send', 'composeNote',
    // Pairing page
    'signin', 'devices', 'deviceLabel', 'pairKey', 'pair', 'deviceList', 'pairNotice', 'platforms', 'extras',
  ].map((id) => [id, document.getElementById(id)]),
);

// ---- Client state ----

// What the running client knows; it lives as long as the tab's page.
const client = {
  // The route shown: true for "Direkt 1:1", false for the mailbox.
  direct: false,
  // The address-book entry whose conversation is open, or null.
  target: null,
  // The entries of the current address book.
  book: [],
  // True once the route's state came from the program or the server, not
  // merely from the local cache.
  online: false,
  // Raised by every departure from a conversation; an answer that finds it
  // changed belongs to what was left and is dropped.
  epoch: 0,
  // Number of the latest conversation fetch; only its reply is drawn.
  fetchNumber: 0,
  // True while the poll's fetch runs, so that polls never overlap.
  pollRunning: false,
  // The device record fetched at start ("key", "saved", "direct").
  device: null,
  // The contact being edited in the form, or null for a new contact.
  editing: null,
  // The messages drawn in the list, each as its JSON text, in order, and the
  // JSON text of the whole list last drawn (null: none drawn yet).
  drawn: [],
  lastFeed: null,
  // Object addresses of played clips, released when the list is cleared.
  urls: new Set(),
  // The recorder and its last state ("idle", "asking", "recording", "ready",
  // "error").
  recorder: null,
  recorderState: 'idle',
  // The recorded clip waiting to be sent and its preview's object address.
  clip: null,
  previewURL: '',
  // The hold-to-talk button is held.
  holdMode: false,
  // The send token of the current draft: kept for retries, emptied by every change.
  token: '',
  // A send is in flight, and the timer that counts its seconds.
  sendBusy: false,
  sendTicker: 0,
  // The composer control that had the keyboard focus last, while the focus
  // is in the composer.
  composerFocus: null,
};

// The mailbox action itself, or its twin on the direct route.
const prefix = (action) => (client.direct ? 'direct_' + action : action);

// ---- Shared utilities ----

// A value shown as text: text as it is, a number written out, anything else empty.
const textOf = (value) => (typeof value === 'string' ? value : typeof value === 'number' ? String(value) : '');

const short = (id) => String(id).slice(0, 6) + '…' + String(id).slice(-6);
const oneDecimal = new Intl.NumberFormat('de-DE', { minimumFractionDigits: 1, maximumFractionDigits: 1 });
const upToOneDecimal = new Intl.NumberFormat('de-DE', { maximumFractionDigits: 1 });
const dateTime = new Intl.DateTimeFormat('de-DE', { dateStyle: 'short', timeStyle: 'short' });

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
  const line = local ? ui.status : ui.pairNotice;
  if (line && line.textContent !== s) line.textContent = s;
}

function show(id, yes) {
  ui[id].hidden = !yes;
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
  ui[id].onclick = () => step(fn);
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
      headers: { 'Content-Type': 'application/json', 'X-Quorvel-Messenger': requestToken },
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
  client.device = await rpc('device');
  ui.myKey.value = textOf(client.device.key);
  client.recorder = createCapture(onCapture);
  wire();
  try {
    await switchMode(client.device.direct === true || client.device.saved == null, false);
  } finally {
    poll();
  }
}

function wire() {
  click('direct', () => (client.direct ? undefined : switchMode(true, true)));
  click('hub', () => (client.direct ? switchMode(false, true) : undefined));
  click('refresh', refresh);
  click('quit', quit);
  click('firstAction', () => welcomeRow().act());
  click('copyKey', () => copy(ui.myKey, 'Gerätekennung'));
  click('copySite', () => copy(ui.mySite, 'Postfachadresse'));
  click('copyCard', () => copy(ui.myCard, 'Kontaktkarte'));
  click('shareCard', () => (ui.sharing.hidden ? share() : show('sharing', false)));
  click('listen', listen);
  ui.ips.addEventListener('change', () => {
    if (!ui.sharing.hidden) share();
  });
  ui.shareIP.addEventListener('input', drawCard);

  ui.filter.addEventListener('input', people);
  click('add', () => openForm(null));
  click('edit', () => (client.direct && client.target ? openForm(client.target) : undefined));
  click('dismiss', () => ui.contactForm.close());
  click('save', save);
  click('remove', remove);
  const form = ui.contactForm;
  form.addEventListener('cancel', (event) => {
    if (ui.save.disabled) event.preventDefault();
  });
  form.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && ui.save.disabled) event.preventDefault();
  });
  ui.card.addEventListener('input', cardInput);
  // Enter in a field of the dialog saves, as in a form; the keys and the card
  // wrap over several lines but are one line each, so Enter adds none.
  form.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.shiftKey || event.isComposing || !event.target.matches('input, textarea')) return;
    event.preventDefault();
    step(save);
  });
  for (const field of [ui.peerKey, ui.ip])
    field.addEventListener('input', () => {
      ui.card.value = '';
      ui.formError.textContent = '';
    });

  click('audio', () => record('audio'));
  click('video', () => record('video'));
  click('stop', () => client.recorder.stop());
  click('discard', discard);
  click('send', send);
  wireHold();
  trackComposerFocus();
  ui.body.addEventListener('input', () => {
    client.token = '';
    buttons();
  });
  ui.body.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || !(event.ctrlKey || event.metaKey) || event.isComposing || event.repeat) return;
    event.preventDefault();
    ui.send.click();
  });

  addEventListener('pagehide', () => {
    client.recorder.destroy();
    clearFeed();
  });
}

function reset() {
  if (client.sendBusy) return false;
  const unsent = client.clip || recorderActive() || ui.body.value.trim();
  if (unsent && !confirm('Entwurf und Aufnahme verwerfen?')) return false;
  client.recorder.cancel();
  ui.body.value = '';
  ui.composeNote.textContent = '';
  client.token = '';
  client.target = null;
  client.epoch += 1;
  client.fetchNumber += 1;
  client.lastFeed = null;
  clearFeed();
  ui.thread.textContent = 'Nachrichten';
  ui.destination.textContent = '';
  show('compose', false);
  show('remove', false);
  show('edit', false);
  people();
  intro();
  return true;
}

async function switchMode(next, remember) {
  if (!reset()) return;
  const epoch = client.epoch;
  client.direct = next;
  client.online = false;
  client.book = [];
  ui.filter.value = '';
  people();

  ui.identity.open = false;
  show('receiver', client.direct);
  show('siteLabel', !client.direct);
  show('sharing', false);
  show('copySite', false);
  intro();

  ui.hub.setAttribute('aria-pressed', String(!client.direct));
  ui.direct.setAttribute('aria-pressed', String(client.direct));
  ui.scope.textContent = client.direct
    ? 'Direktverkehr bestätigt ein Gerät, keine Person. Der Verlauf bleibt auf dem Gerät.'
    : 'Das Postfach speichert Inhalte auf dem Server. Sichtbar sind die letzten 50 Nachrichten bis zu 30 Tage.';
  ui.who.textContent = short(client.device.key);
  ui.mySite.value = '';
  ui.bookNote.textContent = '';

  const saved = client.device.saved;
  if (!client.direct && saved && typeof saved === 'object') {
    client.book = contactsOf(saved.contacts);
    ui.mySite.value = typeof saved.id === 'string' && saved.id ? origin + saved.id : '';
    people();
  }

  ui.line.textContent = client.direct ? 'Adressbuch …' : 'Verbindung …';
  status('');
  intro();

  try {
    if (remember) {
      await rpc('startup', { direct: next });
      if (epoch !== client.epoch) return;
    }
    const state = await rpc(prefix('state'));
    if (epoch !== client.epoch) return;
    setBook(state);
    if (!client.book.length) {
      ui.identity.open = true;
      status(
        client.direct
          ? 'Tauscht Gerätekennung und IP aus und legt euch gegenseitig als Kontakte an.'
          : 'Tauscht eure Postfachadressen aus und speichert euch gegenseitig.',
      );
    }
  } catch (error) {
    if (epoch !== client.epoch) return;
    ui.identity.open = true;
    ui.line.textContent = 'Offline';
    status(messageOf(error));
    ui.bookNote.textContent = client.book.length ? 'Letzter lokaler Stand. Keine aktuelle Freigabeprüfung.' : '';
  }
}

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

function setBook(result) {
  client.online = true;
  client.book = contactsOf(result.contacts);
  people();
  intro();
  ui.who.textContent = client.direct ? short(client.device.key) : textOf(result.label);
  show('copySite', !client.direct && Boolean(result.id));

  if (!client.direct) {
    client.device.saved = result;
    ui.mySite.value = typeof result.id === 'string' && result.id ? origin + result.id : '';
    ui.line.textContent = 'SSH · ' + MAILBOX_ENDPOINT;
    ui.bookNote.textContent =
      result.cached === false ? 'Lokales Speichern fehlgeschlagen.' : 'Kontakte auf diesem Gerät gespeichert.';
    return;
  }

  const select = ui.ips;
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
  ui.ipHint.textContent = on
    ? 'Empfang aktiv auf ' + listenIP + ' bis zum Ausschalten oder Beenden.'
    : ips.length
      ? 'Für Antworten Empfang einschalten. Der Client öffnet keine Routerports.'
      : 'Prüfe deine Netzwerkverbindung und wähle „Aktualisieren“.';
  if (!client.book.length && !client.target) ui.identity.open = true;
  ui.direct.textContent = on ? 'Direkt 1:1 · Empfang an' : 'Direkt 1:1';
  select.disabled = on;
  const listenButton = ui.listen;
  listenButton.disabled = !on && !select.value;
  listenButton.textContent = on ? 'Empfang ausschalten' : 'Empfang einschalten';
  listenButton.dataset.on = on ? '1' : '0';
  ui.line.textContent = on ? 'Direktempfang · Port 2343' : 'Direktempfang aus';
  ui.bookNote.textContent = 'Direktkontakte bleiben auf diesem Gerät.';
}

// The welcome block's rows; the first one that matches fills the block, and
// the button acts by the row that matches when it is clicked.
function welcomeRow() {
  if (client.book.length)
    return {
      title: 'Mit wem möchtest du schreiben?',
      help: 'Wähle einen Kontakt im Adressbuch.',
      action: 'Kontakt suchen',
      act: () => ui.filter.focus(),
    };
  if (client.direct)
    return {
      title: 'Tauscht zuerst eure Kontaktkarten aus.',
      help: 'Gib deine Karte über einen vertrauten Weg weiter. Die Karte deines Gegenübers kannst du unter „+ Kontakt“ einfügen. Für Antworten musst du den Empfang einschalten.',
      action: 'Eigene Karte erstellen',
      act: share,
    };
  if (client.online)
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
      ui.identity.open = true;
      ui.copyKey.focus();
    },
  };
}

function intro() {
  show('welcome', !client.target);
  show('feed', Boolean(client.target));
  ui.routeTitle.textContent = client.direct ? 'Direkt 1:1 · SSH' : 'Postfach · SSH';
  if (client.target) return;
  const row = welcomeRow();
  ui.welcomeTitle.textContent = row.title;
  ui.welcomeHelp.textContent = row.help;
  ui.firstAction.textContent = row.action;
}

// During a send the conversation is held (as for every other departure), and
// the status line keeps saying that the send waits for its receipt.
async function refresh() {
  if (client.sendBusy) return;
  if (!client.target || !client.online) return switchMode(client.direct, false);
  const epoch = client.epoch;
  const open = client.target;
  const state = await rpc(prefix('state'));
  if (epoch !== client.epoch || client.sendBusy) return;
  const entry = contactsOf(state.contacts).find((contact) => contact.id === open.id);
  // The other side has saved this contact too: the conversation opens.
  const approved = !client.direct && open.mutual !== true && entry?.mutual === true;
  if (!entry || entry.ip !== open.ip || (entry.mutual !== open.mutual && !approved)) {
    say('Kontakt oder Freigabe geändert. Prüfe den Kontakt erneut.');
    client.online = false;
    buttons();
    return;
  }
  setBook(state);
  client.target = client.book.find((contact) => contact.id === open.id);
  if (approved) openComposer();
  await fetchThread();
  if (epoch === client.epoch && !client.sendBusy) status('Verlauf aktualisiert.');
}

// ---- The device panel ----

async function copy(input, text) {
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
  ui.identity.open = true;
  show('sharing', true);
  const ip = ui.ips.value;
  ui.shareIP.value = ip.startsWith('127.') || ip === '::1' ? '' : ip;
  drawCard();
  ui.shareIP.focus();
}

function drawCard() {
  const ip = ui.shareIP.value.trim();
  ui.myCard.value = validIP(ip) ? 'QV17-D1 ' + client.device.key + ' ' + ip : '';
  const empty = !ui.myCard.value;
  ui.copyCard.disabled = empty;
  ui.shareIP.setAttribute('aria-invalid', String(empty));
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
  const on = ui.listen.dataset.on === '1';
  const ip = on ? '' : ui.ips.value;
  if (!on && !confirm('Direkten Empfang auf ' + ip + ' für gespeicherte Geräte bis zum Ausschalten oder Beenden erlauben?'))
    return;
  const state = await rpc('direct_listen', { ip });
  if (!client.direct) return;
  setBook(state);
  status(ip ? 'Empfang aktiv auf ' + ip + ' · TCP 2343' : 'Empfang ausgeschaltet.');
}

async function quit() {
  if (!reset()) return;
  client.recorder.destroy();
  try {
    await rpc('quit');
  } catch (error) {
    // The page stays usable, so it gets a working recorder again.
    client.recorder = createCapture(onCapture);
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
  const state = client.direct
    ? entry.ip
    : !client.online
      ? 'Offline'
      : entry.mutual === true
        ? 'Freigegeben'
        : 'Wartet';
  const second = make('small', state + ' · ' + short(entry.id));
  const text = make('span');
  text.className = 'person';
  text.append(name, second);
  item.append(avatar, text);
  item.setAttribute('aria-pressed', String(Boolean(client.target) && client.target.id === entry.id));
  item.dataset.id = entry.id;
  return item;
}

// Redrawing keeps the keyboard focus on the entry that had it.
function people() {
  const needle = ui.filter.value.toLocaleLowerCase('de-DE');
  const list = ui.people;
  const focused = list.contains(document.activeElement) ? document.activeElement.dataset.id : undefined;
  list.replaceChildren();
  for (const entry of client.book) {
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

// The open conversation's heading, its full address, and the composer's
// "An <name> · <short ID>", the name isolated for direction.
function addressee(entry) {
  ui.thread.textContent = entry.label;
  ui.destination.textContent = client.direct ? entry.ip + ' · ' + entry.id : origin + entry.id;
  ui.to.replaceChildren('An ', isolated(entry.label), ' · ' + short(entry.id));
}

// A conversation that cannot be written to says why in its own panel.
function feedNote(text) {
  clearFeed();
  const note = make('p', text);
  note.className = 'note';
  ui.feed.append(note);
}

function openComposer() {
  show('compose', true);
  buttons();
}

async function openConversation(entry) {
  if ((client.target && client.target.id === entry.id) || !reset()) return;
  client.target = entry;
  people();
  intro();
  ui.identity.open = false;
  addressee(entry);
  show('remove', client.online);
  show('edit', client.direct && client.online);
  if (!client.online) {
    status(OFFLINE_ENTRY);
    feedNote(OFFLINE_ENTRY);
    return;
  }
  if (!client.direct && entry.mutual !== true) {
    status(WAITING);
    feedNote(WAITING);
    return;
  }
  openComposer();
  status('');
  const fetching = fetchThread();
  if (innerWidth <= NARROW_MAX) ui.thread.scrollIntoView({ block: 'start' });
  await fetching;
}

function openForm(contact) {
  if (!client.online) throw new Error('Verbinde zuerst das Postfach oder wähle Direkt 1:1.');
  client.editing = contact ?? null;
  ui.contactHeading.textContent = client.editing ? 'Adresse ändern' : 'Kontakt hinzufügen';
  ui.formMode.textContent = client.direct ? 'Direkt 1:1' : 'Postfach';
  ui.keyLabel.textContent = client.direct ? 'Gerätekennung' : 'Postfachadresse';
  ui.contactNote.textContent = client.editing
    ? 'Die Gerätekennung und der Verlauf bleiben erhalten. Prüfe die neue IP vor der Änderung.'
    : client.direct
      ? 'Vergleiche die Gerätekennung persönlich oder über einen vertrauten Weg. Erst beim Speichern erteilst du die Freigabe.'
      : 'Beide Seiten müssen einander als Kontakt speichern.';
  ui.formError.textContent = '';
  ui.card.value = '';
  ui.peerKey.readOnly = Boolean(client.editing);
  ui.peerKey.value = client.editing ? client.editing.id : '';
  ui.label.value = client.editing ? String(client.editing.label ?? '') : '';
  ui.ip.value = client.editing ? String(client.editing.ip ?? '') : '';
  show('ipLabel', client.direct);
  show('cardLabel', client.direct);
  ui.contactForm.showModal();
  (client.editing ? ui.ip : ui.label).focus();
}

// The contact card's fields, or null when the text is no complete card.
export function cardParts(text) {
  const found = CARD.exec(String(text).trim());
  return found && validIP(found[2]) ? { id: found[1], ip: found[2] } : null;
}

function parseCard() {
  const card = cardParts(ui.card.value);
  if (!card)
    throw new Error('Kontaktkarte unvollständig. Füge die ganze Karte ein oder trage IP und Kennung einzeln ein.');
  if (client.editing && card.id !== client.editing.id)
    throw new Error('Die Karte gehört zu einem anderen Gerät. Lege dafür einen neuen Kontakt an.');
  if (card.id === client.device.key) throw new Error('Das ist deine eigene Karte. Du brauchst die Karte des anderen Geräts.');
  return card;
}

function cardInput() {
  ui.formError.textContent = '';
  if (!ui.card.value.trim()) return;
  try {
    const card = parseCard();
    ui.peerKey.value = card.id;
    ui.ip.value = card.ip;
  } catch (error) {
    ui.formError.textContent = messageOf(error);
  }
}

// While a save runs the dialog stays open. A cancelled "cancel" event is not
// enough: chromium lets the second or third Escape press close the dialog
// anyway, so the dialog also takes no close requests meanwhile ("closedby").
function lockForm(locked) {
  ui.save.disabled = locked;
  ui.dismiss.disabled = locked;
  if (locked) ui.contactForm.setAttribute('closedby', 'none');
  else ui.contactForm.removeAttribute('closedby');
}

async function save() {
  if (ui.save.disabled) return;
  const edited = client.editing;
  const label = ui.label.value.trim();
  const ip = ui.ip.value.trim();
  let id = ui.peerKey.value.trim();
  try {
    if (client.direct && ui.card.value.trim()) {
      const card = parseCard();
      if (card.id !== id || card.ip !== ip) throw new Error('Prüfe die Kontaktkarte noch einmal.');
    }
    if (!client.direct && id.startsWith(origin)) id = id.slice(origin.length);
    if (!label) throw new Error('Gib dem Kontakt einen Namen.');
    if (client.direct && !validIP(ip)) throw new Error('Bitte gib eine IPv4- oder IPv6-Adresse ohne Port ein.');
    if (!(client.direct ? DEVICE_ID : MAILBOX_ID).test(id)) throw new Error('Bitte prüfe die vollständige Adresse oder Kennung.');
    const question = [
      edited ? 'Adresse von ' + isolate(label) + ' ändern?' : isolate(label) + ' für Nachrichten freigeben?',
      client.direct ? ip + ' · ' + id : id,
      'Vergleiche die vollständige Kennung vor dem Bestätigen.',
    ].join('\n\n');
    if (!confirm(question)) return;
    if (!edited && !reset()) return;
    lockForm(true);
    const epoch = client.epoch;
    let reply;
    if (edited) reply = await rpc('direct_update', { label, id, ip, previous_ip: String(edited.ip ?? '') });
    else reply = await rpc(prefix('add'), client.direct ? { label, id, ip } : { label, id });
    const state = client.direct ? await rpc('direct_state') : reply;
    if (epoch !== client.epoch) return;
    ui.contactForm.close();
    ui.filter.value = '';
    setBook(state);
    if (edited) {
      const entry = client.book.find((contact) => contact.id === id);
      if (!entry) {
        reset();
        return;
      }
      client.target = entry;
      addressee(entry);
      client.lastFeed = null;
      await fetchThread();
    } else {
      [...ui.people.querySelectorAll('button')].find((item) => item.dataset.id === id)?.click();
    }
    status(edited ? 'Adresse aktualisiert. Der Verlauf bleibt erhalten.' : 'Kontakt gespeichert.');
  } catch (error) {
    if (ui.contactForm.open) ui.formError.textContent = messageOf(error);
    else status(messageOf(error));
  } finally {
    lockForm(false);
  }
}

async function remove() {
  if (!client.target) return;
  const id = client.target.id;
  if (!confirm('Kontakt aus diesem Adressbuch entfernen?') || !reset()) return;
  const epoch = client.epoch;
  const reply = await rpc(prefix('remove'), { id });
  if (epoch !== client.epoch) return;
  const state = client.direct ? await rpc('direct_state') : reply;
  if (epoch !== client.epoch) return;
  setBook(state);
  status('Kontakt entfernt.');
}

// ---- Conversation and sending ----

function clearFeed() {
  for (const url of client.urls) URL.revokeObjectURL(url);
  client.urls.clear();
  client.drawn = [];
  ui.feed.replaceChildren();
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
  const open = client.target;
  const epoch = client.epoch;
  const number = ++client.fetchNumber;
  if (!open || !client.online || (!client.direct && open.mutual !== true)) return false;
  const reply = await rpc(prefix('thread'), { peer: open.id });
  if (epoch !== client.epoch || number !== client.fetchNumber || !client.target || client.target.id !== open.id) return false;
  const items = Array.isArray(reply.messages) ? reply.messages : [];
  const text = JSON.stringify(items);
  if (text === client.lastFeed) return false;
  const keys = items.map((item) => JSON.stringify(item) ?? 'null');
  const feed = ui.feed;
  const keepPlace = feed.scrollHeight - feed.scrollTop - feed.clientHeight > HOLD_SLACK && client.lastFeed !== null && !client.sendBusy;
  const place = feed.scrollTop;
  const appending = client.lastFeed !== null && client.drawn.length > 0 && client.drawn.every((key, i) => key === keys[i]);
  const articles = items
    .slice(appending ? client.drawn.length : 0)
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
  client.drawn = keys;
  client.lastFeed = text;
  feed.scrollTop = keepPlace ? place : feed.scrollHeight;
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
  const epoch = client.epoch;
  const refocus = document.activeElement === play;
  play.disabled = true;
  let reply;
  try {
    reply = await rpc(prefix('media'), { peer: open.id, id: message.id });
  } finally {
    play.disabled = false;
  }
  if (epoch !== client.epoch || !item.isConnected) return;
  let bytes;
  try {
    bytes = Uint8Array.from(atob(reply.data), (c) => c.charCodeAt(0));
  } catch {
    throw new Error(NO_ANSWER);
  }
  const url = URL.createObjectURL(new Blob([bytes], { type: textOf(reply.mime) }));
  client.urls.add(url);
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
  return [...ui.feed.querySelectorAll('audio, video')].some((player) => !player.paused && !player.ended);
}

// The recorder is asking for the devices or recording.
const recorderActive = () => client.recorderState === 'asking' || client.recorderState === 'recording';
const composerIdle = () => !client.sendBusy && !client.clip && !recorderActive();
// A new recording cannot start: offline, no conversation, or the composer busy.
const recordBlocked = () => !client.online || !client.target || !composerIdle();

// A poll that brings news or comes through after a failed one leaves no older
// notice standing ("Kontakt gespeichert.", the failure), unless the composer
// is busy and the line speaks of it.
function poll() {
  let failure = '';
  setInterval(async () => {
    if (client.pollRunning || client.sendBusy || document.hidden || !client.target || !client.online || playing()) return;
    client.pollRunning = true;
    try {
      const news = await fetchThread();
      const line = ui.status.textContent;
      if ((news && composerIdle()) || (failure && line === failure)) status('');
      failure = '';
    } catch (error) {
      failure = messageOf(error);
      status(failure);
    } finally {
      client.pollRunning = false;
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
  const note = ui.composeNote;
  if (note.textContent === text) return;
  note.textContent = text;
  if (!text || client.holdMode || recorderActive() || !note.checkVisibility()) return;
  const box = note.getBoundingClientRect();
  if (box.top < 0 || box.bottom > innerHeight) note.scrollIntoView({ block: 'nearest' });
}

function buttons() {
  const active = recorderActive();
  const busy = recordBlocked();
  ui.audio.disabled = busy;
  ui.video.disabled = busy;
  if (!client.holdMode) ui.hold.disabled = busy;
  show('stop', active);
  show('discard', active || Boolean(client.clip));
  ui.discard.disabled = client.sendBusy;
  ui.body.disabled = client.sendBusy;
  ui.edit.disabled = client.sendBusy;
  const send = ui.send;
  send.disabled = active || client.sendBusy || !client.target || !client.online || (!client.clip && !ui.body.value.trim());
  if (client.sendBusy) send.setAttribute('aria-busy', 'true');
  else send.removeAttribute('aria-busy');
  keepFocus();
}

// The composer control that had the keyboard focus last hands the focus on
// to the next useful one when it is disabled or hidden under it.
const usable = (element) => element.isConnected && !element.disabled && element.checkVisibility();

function trackComposerFocus() {
  const inside = (node) => ui.compose.contains(node);
  document.addEventListener('focusin', (event) => (client.composerFocus = inside(event.target) ? event.target : null));
  document.addEventListener('pointerdown', (event) => {
    if (!inside(event.target)) client.composerFocus = null;
  });
}

function keepFocus() {
  const now = document.activeElement;
  if (!client.composerFocus || (now && now !== document.body && usable(now))) return;
  const next = [client.composerFocus, ui.stop, ui.send, ui.body].find(usable);
  if (next && next !== now) next.focus({ preventScroll: true });
}

function onCapture(event) {
  const previous = client.recorderState;
  client.recorderState = event.state;
  if (client.recorderState === 'asking') say('Erlaube den Gerätezugriff. Erst die Vorschau, dann Senden.');
  else if (client.recorderState === 'error') say(event.message);
  else if (client.recorderState === 'recording')
    say('Aufnahme läuft · ' + (event.kind === 'video' ? 'Kamera und Mikrofon' : 'Mikrofon'));
  else if (client.recorderState === 'idle' && (previous === 'asking' || previous === 'recording')) say('Aufnahme abgebrochen.');

  const live = ui.live;
  const camera = client.recorderState === 'recording' && event.kind === 'video';
  if (camera) {
    if (live.srcObject !== event.stream) {
      live.srcObject = event.stream;
      live.play().catch(() => {});
    }
  } else if (live.srcObject) {
    live.srcObject = null;
  }
  show('live', camera);

  ui.hold.classList.toggle('live', client.recorderState === 'recording' && client.holdMode);
  const recording = client.recorderState === 'recording';
  show('recording', recording);
  ui.progress.value = recording ? event.elapsedMs : 0;
  const timer = recording ? oneDecimal.format(event.elapsedMs / 1000) + ' / 42 s' : '';
  if (ui.timer.textContent !== timer) ui.timer.textContent = timer;

  if (!recording) {
    if (client.previewURL) URL.revokeObjectURL(client.previewURL);
    client.previewURL = '';
    client.clip = null;
    ui.draft.replaceChildren();
  }

  if (client.recorderState === 'ready') {
    client.previewURL = URL.createObjectURL(event.blob);
    ui.draft.append(previewCaption(event), previewPlayer(event));
    requestAnimationFrame(() => {
      const send = ui.send;
      if (send.getBoundingClientRect().bottom > innerHeight) send.scrollIntoView({ block: 'nearest' });
      const feed = ui.feed;
      feed.scrollTop = feed.scrollHeight;
    });
    client.clip = event;
    client.token = '';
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
  length.className = 'sending-state';
  length.dataset.seconds = upToOneDecimal.format(event.elapsedMs / 1000);
  caption.append(tag, ' ', what, ' ', length);
  return caption;
}

function previewPlayer(event) {
  const player = clipPlayer(event.kind, client.previewURL);
  knownLength(player);
  return player;
}

// While a send runs, the preview's caption and the line beside the composer
// say so, with the seconds it has taken.
function sendingShown(started) {
  const state = ui.draft.querySelector('.sending-state');
  if (state) state.textContent = state.dataset.seconds + (started === null ? UNSENT : SENDING);
  clearInterval(client.sendTicker);
  if (started === null) return;
  const tick = () => {
    ui.composeNote.textContent = 'Wird gesendet … ' + Math.floor((Date.now() - started) / 1000) + ' s';
  };
  tick();
  client.sendTicker = setInterval(tick, 1000);
}

function record(kind) {
  if (recordBlocked()) return;
  client.token = '';
  client.recorder.start(kind);
}

function discard() {
  client.recorder.cancel();
  client.token = '';
  say('Aufnahme verworfen.');
}

function wireHold() {
  const hold = ui.hold;
  hold.addEventListener('contextmenu', (event) => event.preventDefault());
  hold.addEventListener('pointerdown', (event) => {
    if (event.button !== 0 || !event.isPrimary || hold.disabled) return;
    event.preventDefault();
    hold.setPointerCapture(event.pointerId);
    client.holdMode = true;
    record('audio');
  });
  hold.addEventListener('keydown', (event) => {
    if (event.key !== ' ' || event.repeat || hold.disabled) return;
    event.preventDefault();
    client.holdMode = true;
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
    if (client.holdMode && !hold.hasPointerCapture(1)) release();
  });
  hold.addEventListener('pointercancel', () => {
    client.holdMode = false;
    client.recorder.cancel();
    buttons();
  });
  // Enter and the click of a screen reader cannot hold the button: they
  // start a recording as "Audio" does, and "Stopp" ends it.
  hold.addEventListener('click', (event) => {
    if (event.detail === 0 && !client.holdMode) record('audio');
  });
}

function release() {
  if (!client.holdMode) return;
  client.holdMode = false;
  const asking = client.recorderState === 'asking';
  client.recorder.stop();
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
  if (ui.send.disabled || client.sendBusy || !client.target) return;
  const peer = client.target.id;
  const action = prefix('send');
  const waiting = client.clip;
  client.sendBusy = true;
  buttons();
  say('Warte auf Empfangsbestätigung …');
  sendingShown(Date.now());
  try {
    if (!client.token) client.token = crypto.randomUUID().replaceAll('-', '').toLowerCase();
    const message = { peer, token: client.token, kind: waiting ? waiting.kind : 'text', text: ui.body.value.trim() };
    if (waiting) {
      message.mime = waiting.blob.type.split(';')[0];
      message.duration_ms = Math.min(MAX_CLIP_MS, Math.max(1, Math.round(waiting.elapsedMs)));
      message.data = await clipData(waiting.blob);
    }
    await rpc(action, message);
    sendingShown(null);
    client.recorder.cancel();
    ui.body.value = '';
    client.token = '';
    say(client.direct ? 'Eingang am Gerät bestätigt.' : 'Im Postfach gespeichert.');
    // The message is delivered; a conversation that cannot be fetched now
    // comes with the next poll and does not make the send look failed.
    await fetchThread().catch(() => {});
  } catch (error) {
    sendingShown(null);
    say(messageOf(error));
  } finally {
    client.sendBusy = false;
    buttons();
  }
}

// ---- Pairing mode ----

// The same page as the server package publishes it: the devices of a mailbox
// account are listed, paired and revoked through the package's web interface,
// and the download cards are drawn. It shares only the utilities above with
// the client; nothing of the client state is used.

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
  for (const field of [ui.deviceLabel, ui.pairKey])
    field.addEventListener('keydown', (event) => {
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
    (platform ? ui.platforms : ui.extras).append(card);
  }
}

// Entries that are no object or carry no text key cannot be revoked and are
// left out; a label that is no text reads as empty, an expiry that is no
// number as an unknown time.
function drawDevices(devices) {
  const list = ui.deviceList;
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
  const key = ui.pairKey.value.trim();
  const label = ui.deviceLabel.value.trim();
  if (!DEVICE_ID.test(key) || !label) throw new Error('Gib Name und vollständige Gerätekennung ein.');
  if (!confirm('Nur eigene Geräte verbinden. Stimmt diese Kennung mit deinem Client überein?\n\n' + key)) return;
  drawDevices((await rpc('pair', { key, label })).devices);
  ui.pairKey.value = '';
  ui.deviceLabel.value = '';
  status('Gerät gekoppelt. Wähle im Client „Aktualisieren“.');
}

// ---- Script start ----

step(local ? start : pairing);
