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

export function when(t) {
  return dateTime.format(new Date(Number(t) * 1000));
}

function status(s) {
  const line = $(local ? 'status' : 'pairNotice');
  if (line) line.textContent = s;
}

function show(id, yes) {
  $(id).hidden = !yes;
}

const messageOf = (error) => (error instanceof Error ? error.message : String(error));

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
    throw new Error(error || 'Vorgang nicht bestätigt.');
  }
  return reply;
}

// ---- Client ----

async function start() {
  device = await rpc('device');
  $('myKey').value = device.key;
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
    book = Array.isArray(saved.contacts) ? saved.contacts : [];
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
  book = Array.isArray(result.contacts) ? result.contacts : [];
  people();
  intro();
  $('who').textContent = direct ? short(device.key) : String(result.label ?? '');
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

async function refresh() {
  if (!target || !online) return switchMode(direct, false);
  const epoch = change;
  const open = target;
  const state = await rpc(prefix('state'));
  if (epoch !== change) return;
  const contacts = Array.isArray(state.contacts) ? state.contacts : [];
  const entry = contacts.find((contact) => contact.id === open.id);
  if (!entry || entry.ip !== open.ip || entry.mutual !== open.mutual) {
    status('Kontakt oder Freigabe geändert. Prüfe den Kontakt erneut.');
    online = false;
    buttons();
    return;
  }
  setBook(state);
  target = entry;
  await fetchThread();
  status('Verlauf aktualisiert.');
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
  document.body.replaceChildren(make('p', 'Messenger beendet. Du kannst diesen Tab schließen.'));
}

// ---- Address book and contact form ----

function people() {
  const needle = $('filter').value.toLocaleLowerCase('de-DE');
  const list = $('people');
  list.replaceChildren();
  for (const entry of book) {
    const label = String(entry.label ?? '');
    const haystack = (label + ' ' + entry.id + ' ' + (entry.ip ?? '')).toLocaleLowerCase('de-DE');
    if (!haystack.includes(needle)) continue;
    const item = button('', () => openConversation(entry));
    const first = [...label.trim()][0];
    const avatar = make('span', first ? first.toLocaleUpperCase('de-DE') : '·');
    avatar.className = 'avatar';
    avatar.setAttribute('aria-hidden', 'true');
    const name = make('span', label);
    name.className = 'name';
    const state = direct ? entry.ip : !online ? 'Offline' : entry.mutual === true ? 'Freigegeben' : 'Wartet';
    const second = make('small', state + ' · ' + short(entry.id));
    const text = make('span');
    text.className = 'person';
    text.append(name, second);
    item.append(avatar, text);
    item.setAttribute('aria-pressed', String(Boolean(target) && target.id === entry.id));
    item.dataset.id = entry.id;
    list.append(item);
  }
  if (!list.children.length) {
    const empty = make('p', needle ? 'Kein Treffer.' : 'Mit „+ Kontakt“ eine Adresse speichern.');
    empty.className = 'empty';
    list.append(empty);
  }
}

async function openConversation(entry) {
  if ((target && target.id === entry.id) || !reset()) return;
  target = entry;
  people();
  intro();
  $('identity').open = false;
  $('thread').textContent = entry.label;
  $('destination').textContent = direct ? entry.ip + ' · ' + entry.id : origin + entry.id;
  $('to').textContent = 'An ' + entry.label + ' · ' + short(entry.id);
  show('remove', online);
  show('edit', direct && online);
  if (!online) {
    status('Lokal gespeicherte Adresse. Postfach gerade nicht verbunden.');
    return;
  }
  if (!direct && entry.mutual !== true) {
    status('Warte auf die gegenseitige Freigabe. Gib dem Kontakt deine Postfachadresse.');
    return;
  }
  show('compose', true);
  buttons();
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
      edited ? 'Adresse von ' + label + ' ändern?' : label + ' für Nachrichten freigeben?',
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
      $('to').textContent = 'An ' + entry.label + ' · ' + short(entry.id);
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
  $('feed').replaceChildren();
}

async function fetchThread() {
  const open = target;
  const epoch = change;
  const number = ++turn;
  if (!open || !online || (!direct && open.mutual !== true)) return;
  const reply = await rpc(prefix('thread'), { peer: open.id });
  if (epoch !== change || number !== turn || !target || target.id !== open.id) return;
  const messages = Array.isArray(reply.messages) ? reply.messages : [];
  const text = JSON.stringify(messages);
  if (text === lastFeed) return;
  const feed = $('feed');
  const hold = feed.scrollHeight - feed.scrollTop - feed.clientHeight > HOLD_SLACK && lastFeed !== null && !sendBusy;
  const place = feed.scrollTop;
  lastFeed = text;
  clearFeed();
  for (const message of messages) feed.append(bubble(message, open));
  if (!messages.length) feed.append(make('p', 'Noch keine Nachrichten mit ' + open.label + '.'));
  feed.scrollTop = hold ? place : feed.scrollHeight;
}

function bubble(message, open) {
  const item = make('article');
  const mine = message.mine === true;
  if (mine) item.className = 'mine';
  if (message.kind === 'audio' || message.kind === 'video') {
    const seconds = oneDecimal.format((Number(message.duration_ms) || 0) / 1000);
    const title = (message.kind === 'audio' ? 'Sprache' : 'Video') + ' · ' + seconds + ' s ▶';
    const play = button(title, () => playClip(item, play, message, open));
    play.className = 'play';
    item.append(play);
  }
  if (message.text) item.append(make('p', message.text));
  item.append(make('small', (mine ? 'Du' : open.label) + ' · ' + when(message.created)));
  return item;
}

async function playClip(item, play, message, open) {
  const epoch = change;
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
  const url = URL.createObjectURL(new Blob([bytes], { type: String(reply.mime ?? '') }));
  urls.add(url);
  const player = make(message.kind === 'video' ? 'video' : 'audio');
  player.controls = true;
  player.playsInline = true;
  player.addEventListener('error', () =>
    status(
      'Dieser Browser kann die Aufnahme nicht wiedergeben. Bitte verwende einen Browser mit MP4- und WebM-Unterstützung.',
    ),
  );
  player.src = url;
  play.replaceWith(player);
}

function playing() {
  return [...$('feed').querySelectorAll('audio, video')].some((player) => !player.paused && !player.ended);
}

function poll() {
  setInterval(async () => {
    if (reading || sendBusy || document.hidden || !target || !online || playing()) return;
    reading = true;
    try {
      await fetchThread();
    } catch (error) {
      status(messageOf(error));
    } finally {
      reading = false;
    }
  }, POLL_MS);
}

function buttons() {
  const active = phase === 'asking' || phase === 'recording';
  const busy = active || Boolean(clip) || sendBusy;
  $('audio').disabled = busy;
  $('video').disabled = busy;
  if (!holdMode) $('hold').disabled = busy;
  show('stop', active);
  show('discard', active || Boolean(clip));
  $('discard').disabled = sendBusy;
  $('body').disabled = sendBusy;
  $('edit').disabled = sendBusy;
  $('send').disabled = active || sendBusy || !target || !online || (!clip && !$('body').value.trim());
}

function onCapture(event) {
  phase = event.state;
  if (phase === 'asking') status('Erlaube den Gerätezugriff. Erst die Vorschau, dann Senden.');
  else if (phase === 'error') status(event.message);
  else if (phase === 'recording')
    status('Aufnahme läuft · ' + (event.kind === 'video' ? 'Kamera und Mikrofon' : 'Mikrofon'));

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
  $('timer').textContent = recording ? oneDecimal.format(event.elapsedMs / 1000) + ' / 42 s' : '';

  if (!recording) {
    if (previewURL) URL.revokeObjectURL(previewURL);
    previewURL = '';
    clip = null;
    $('draft').replaceChildren();
  }

  if (phase === 'ready') {
    previewURL = URL.createObjectURL(event.blob);
    const player = make(event.kind === 'video' ? 'video' : 'audio');
    player.controls = true;
    player.playsInline = true;
    player.src = previewURL;
    const caption = make('p');
    caption.className = 'caption';
    const tag = make('strong', 'VORSCHAU');
    const what = make('span', event.kind === 'video' ? 'Videonachricht' : 'Sprachnachricht');
    const length = make('span', upToOneDecimal.format(event.elapsedMs / 1000) + ' s · Noch nicht gesendet');
    caption.append(tag, ' ', what, ' ', length);
    $('draft').append(caption, player);
    requestAnimationFrame(() => {
      const send = $('send');
      if (send.getBoundingClientRect().bottom > innerHeight) send.scrollIntoView({ block: 'nearest' });
      const feed = $('feed');
      feed.scrollTop = feed.scrollHeight;
    });
    clip = event;
    token = '';
    status('Vorschau · ' + oneDecimal.format(event.elapsedMs / 1000) + ' s. Nur „Senden“ überträgt die Aufnahme.');
  }
  buttons();
}

function record(kind) {
  if (!online || sendBusy || !target || clip || phase === 'asking' || phase === 'recording') return;
  token = '';
  recorder.start(kind);
}

function discard() {
  recorder.cancel();
  token = '';
  status('Aufnahme verworfen.');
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
    if (event.key === ' ') release();
  });
  hold.addEventListener('blur', () => {
    if (holdMode && !hold.hasPointerCapture(1)) release();
  });
  hold.addEventListener('pointercancel', () => {
    holdMode = false;
    recorder.cancel();
    buttons();
  });
}

function release() {
  if (!holdMode) return;
  holdMode = false;
  if (phase === 'asking') status('Für die erste Mikrofonfreigabe „Audio“ antippen.');
  recorder.stop();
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
  status('Warte auf Empfangsbestätigung …');
  try {
    if (!token) token = crypto.randomUUID().replaceAll('-', '').toLowerCase();
    const message = { peer, token, kind: waiting ? waiting.kind : 'text', text: $('body').value.trim() };
    if (waiting) {
      message.mime = waiting.blob.type.split(';')[0];
      message.duration_ms = Math.min(42000, Math.max(1, Math.round(waiting.elapsedMs)));
      message.data = await clipData(waiting.blob);
    }
    await rpc(action, message);
    recorder.cancel();
    $('body').value = '';
    token = '';
    status(direct ? 'Eingang am Gerät bestätigt.' : 'Im Postfach gespeichert.');
    await fetchThread();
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

function drawDevices(devices) {
  const list = $('deviceList');
  list.replaceChildren();
  for (const entry of Array.isArray(devices) ? devices : []) {
    const label = String(entry.label ?? '');
    const row = make('li');
    const revoke = button('Zugriff entziehen', async () => {
      if (!confirm('Gerät „' + label + '“ vom Postfach trennen?')) return;
      drawDevices((await rpc('revoke', { key: entry.key })).devices);
      status('Gerät getrennt.');
    });
    row.append(make('h3', label), make('small', entry.key + ' · bis ' + when(entry.expires)), revoke);
    list.append(row);
  }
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
