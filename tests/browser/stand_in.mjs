// A stand-in for the mailbox route, played inside the browser: page.route
// answers the page's mailbox actions from the test's own state, so that a
// test can hand the page any reply it likes, also ones no server sends.
// The device record is the program's own key with the stand-in's cached
// book, starting on the mailbox route; the direct actions still go to the
// real program.
import { randomBytes } from 'node:crypto';

export const mailboxId = () => randomBytes(16).toString('hex');

export class StandInMailbox {
  // contacts: the account's address book; saved: the cached book in the
  // device record (null for none).
  constructor({ contacts = [], saved = undefined, label = 'Ich' } = {}) {
    this.id = mailboxId();
    this.label = label;
    this.contacts = contacts;
    this.saved = saved === undefined ? { id: this.id, label, contacts } : saved;
    this.threads = new Map();
    this.media = new Map();
    this.sent = [];
    // action -> reply object given as it is, once or for good (see reply()).
    this.replies = new Map();
    // action -> promise that the action's answer waits for.
    this.holds = new Map();
  }

  thread(peer) {
    if (!this.threads.has(peer)) this.threads.set(peer, []);
    return this.threads.get(peer);
  }

  // The next answer to the action is this object, as it stands.
  reply(action, body) { this.replies.set(action, body); }

  // The action's answer waits until the returned function is called.
  hold(action) {
    let release;
    this.holds.set(action, new Promise((resolve) => { release = resolve; }));
    return () => { this.holds.delete(action); release(); };
  }

  state() { return { ok: true, id: this.id, label: this.label, contacts: this.contacts, cached: true }; }

  answer(document) {
    const { action } = document;
    if (this.replies.has(action)) {
      const body = this.replies.get(action);
      this.replies.delete(action);
      return body;
    }
    switch (action) {
      case 'startup': return { ok: true };
      case 'state': return this.state();
      case 'add':
        this.contacts.push({ id: document.id, label: document.label, mutual: false });
        return this.state();
      case 'remove':
        this.contacts = this.contacts.filter((c) => c?.id !== document.id);
        return this.state();
      case 'thread': return { ok: true, messages: this.thread(document.peer) };
      case 'media': return this.media.get(document.id) ?? { ok: false, error: 'Nachricht nicht gefunden.' };
      case 'send': {
        this.sent.push(document);
        const message = { id: document.token, kind: document.kind, text: document.text, created: 1798761600, mine: true };
        if (document.kind !== 'text') {
          message.duration_ms = document.duration_ms;
          this.media.set(document.token, { ok: true, data: document.data, mime: document.mime });
        }
        this.thread(document.peer).push(message);
        return { ok: true };
      }
      default: return { ok: false, error: 'Aktion unbekannt.' };
    }
  }

  // key: the program's device ID, which the device record carries.
  async install(page, key) {
    await page.route('**/rpc', async (route) => {
      const document = route.request().postDataJSON();
      if (document?.action === 'device') {
        await route.fulfill({ json: { ok: true, key, direct: false, saved: this.saved } });
        return;
      }
      if (typeof document?.action !== 'string' || document.action.startsWith('direct_') || document.action === 'quit') {
        await route.continue();
        return;
      }
      if (this.holds.has(document.action)) await this.holds.get(document.action);
      await route.fulfill({ json: this.answer(document) });
    });
  }
}
