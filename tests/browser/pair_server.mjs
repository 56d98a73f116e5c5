// A small stand-in for the server package's web site: it serves the page files
// as they are stored (so the page runs in its pairing mode) below
// /messenger/app/, and plays the web interface that the pairing page uses.
// index.html and messenger.js come with the build's settings filled in, from
// the folder where the build leaves them (QUORVEL_PAGE_DIR).
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { UI_DIR } from './fixture.mjs';

const TYPES = {
  'index.html': 'text/html; charset=utf-8', 'messenger.js': 'text/javascript', 'capture.js': 'text/javascript',
  'messenger.css': 'text/css', 'mark.svg': 'image/svg+xml', 'manifest.webmanifest': 'application/manifest+json',
};
const POLICY = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; manifest-src 'self'; " +
  "media-src blob:; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
const KEY = /^[A-Za-z0-9_-]{43}$/;
const PAGE_DIR = process.env.QUORVEL_PAGE_DIR || UI_DIR;

export class PairServer {
  // allowed: the studio permission; unreachable: the interface answers 503;
  // failDevices: the "devices" action fails with that message.
  constructor({ allowed = true, unreachable = false, devices = [], failDevices = null, failPair = null } = {}) {
    Object.assign(this, { allowed, unreachable, devices: [...devices], failDevices, failPair });
    this.requests = [];
    this.server = http.createServer((request, response) => this.handle(request, response));
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.url = `http://127.0.0.1:${this.server.address().port}/messenger/app/index.html`;
    return this;
  }

  stop() {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(resolve));
  }

  actions() { return this.requests.filter((r) => r.path.endsWith('/devices')).map((r) => r.body); }

  handle(request, response) {
    const url = new URL(request.url, 'http://x');
    let body = '';
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => {
      response.setHeader('Cache-Control', 'no-store');
      response.setHeader('Content-Security-Policy', POLICY);
      const name = url.pathname.startsWith('/messenger/app/') ? url.pathname.slice('/messenger/app/'.length) : null;
      if (request.method === 'GET' && name && TYPES[name]) {
        response.setHeader('Content-Type', TYPES[name]);
        const configured = path.join(PAGE_DIR, name);
        response.end(fs.readFileSync(fs.existsSync(configured) ? configured : path.join(UI_DIR, name)));
        return;
      }
      if (url.pathname.startsWith('/api/')) {
        this.requests.push({ method: request.method, path: url.pathname, headers: request.headers, body: body ? JSON.parse(body) : null });
      }
      if (this.unreachable && url.pathname.startsWith('/api/')) {
        response.writeHead(503, { 'Content-Type': 'text/plain' });
        response.end('Bad Gateway\n');
        return;
      }
      if (url.pathname === '/api/orlix/studio/state' && request.method === 'GET' &&
          request.headers['x-quorvel-studio'] === '1') {
        this.json(response, { ok: true, allowed: this.allowed });
        return;
      }
      if (url.pathname === '/api/orlix/messenger/devices' && request.method === 'POST' &&
          request.headers['x-quorvel-messenger'] === '1' && request.headers['content-type'] === 'application/json') {
        this.json(response, this.act(JSON.parse(body)));
        return;
      }
      response.writeHead(404, { 'Content-Type': 'text/plain' });
      response.end('404 page not found\n');
    });
  }

  act(document) {
    if (!this.allowed) return { ok: false, error: 'Nicht angemeldet.' };
    if (document.action === 'devices') {
      return this.failDevices ? { ok: false, error: this.failDevices } : { ok: true, devices: this.devices };
    }
    if (document.action === 'pair' && KEY.test(document.key) && document.label) {
      if (this.failPair) return { ok: false, error: this.failPair };
      this.devices.push({ label: document.label, key: document.key, expires: 1798761600 });
      return { ok: true, devices: this.devices };
    }
    if (document.action === 'revoke') {
      this.devices = this.devices.filter((d) => d.key !== document.key);
      return { ok: true, devices: this.devices };
    }
    return { ok: false, error: 'Aktion unbekannt.' };
  }

  json(response, value) {
    response.writeHead(200, { 'Content-Type': 'application/json' });
    response.end(JSON.stringify(value));
  }
}
