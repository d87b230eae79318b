// A scripted stand-in for the server: the pages come straight from static/, and the queue's live
// channel is a routed WebSocket whose messages the test sends and inspects.
import { readFileSync } from 'node:fs';

import { eventually } from './browser.js';

export const ORIGIN = 'http://queue.test';
const STATIC = new URL('../../static/', import.meta.url);
// Stands in for the QR image: one grey pixel.
const GREY_PIXEL = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGNoAAAAggCBd81ytgAAAABJRU5ErkJggg==', 'base64');

export function pageBytes(name) {
  return readFileSync(new URL(name, STATIC));
}

// The files the pages load, by path, with the types the server gives them.
const FILES = {
  '/common.js': 'text/javascript; charset=utf-8',
  '/sw.js': 'text/javascript; charset=utf-8',
  '/app.webmanifest': 'application/manifest+json',
  '/icon-192.png': 'image/png',
  '/icon-512.png': 'image/png',
};

// The served form of one of those files, or null for any other path.
export function staticFile(pathname) {
  const contentType = FILES[pathname];
  return contentType ? { status: 200, contentType, body: pageBytes(pathname.slice(1)) } : null;
}

// An entry as the server's snapshot carries it. Ids are 16 hex digits derived from the number.
export function entry(number, fields = {}) {
  return {
    id: number.toString(16).padStart(16, '0'),
    number,
    joinedAt: Date.UTC(2026, 11, 21, 7, 5, 9) + number * 60000,
    status: 'active',
    ...fields,
  };
}

// avgInterval is left out unless given, as an older server sends the message.
export function state(entries, { name = 'Кабинет 428', avgDuration = null, avgInterval, counter } = {}) {
  const msg = { type: 'state', name, entries, avgDuration, counter: counter ?? entries.length };
  if (avgInterval !== undefined) msg.avgInterval = avgInterval;
  return msg;
}

export class FakeQueue {
  // With `origin` (a page server on loopback, a secure context where service workers exist) the
  // pages come from there and only the live channel is scripted.
  constructor(context, id = 'abcd1234', { origin } = {}) {
    this.context = context;
    this.id = id;
    this.origin = origin;
    this.url = `${origin ?? ORIGIN}/q/${id}`;
    this.sockets = [];
    this.received = []; // every message the pages sent, parsed, oldest first
    // When set, every "init" is answered as the server would: greeter(init) gives the entry id the
    // token belongs to and the snapshot to follow.
    this.greeter = null;
    // While true, nothing the pages send is answered: a link that swallows traffic.
    this.swallow = false;
  }

  async install() {
    if (!this.origin) await this.routePages();
    await this.context.routeWebSocket(/\/q\/[^/]+\/ws$/, (ws) => {
      this.sockets.push(ws);
      ws.onMessage((text) => {
        const msg = JSON.parse(String(text));
        this.received.push(msg);
        if (msg.type === 'init' && this.greeter && !this.swallow) {
          const { entryId = null, snapshot } = this.greeter(msg);
          ws.send(JSON.stringify({ type: 'hello', yourEntryId: entryId }));
          if (snapshot) ws.send(JSON.stringify(snapshot));
        }
      });
    });
    return this;
  }

  async routePages() {
    await this.context.route(`${ORIGIN}/**`, (route) => {
      const { pathname } = new URL(route.request().url());
      const html = (name) => route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: pageBytes(name) });
      if (pathname === '/') return html('about.html');
      if (pathname === '/help.html') return html('help.html');
      if (staticFile(pathname)) return route.fulfill(staticFile(pathname));
      if (/^\/q\/[^/]+$/.test(pathname)) return html('index.html');
      if (/^\/q\/[^/]+\/qr\.png$/.test(pathname)) return route.fulfill({ status: 200, contentType: 'image/png', body: GREY_PIXEL });
      return route.fulfill({ status: 404, contentType: 'text/plain; charset=utf-8', body: '404 page not found\n' });
    });
  }

  get socket() {
    return this.sockets[this.sockets.length - 1];
  }

  send(msg) {
    this.socket.send(typeof msg === 'string' ? msg : JSON.stringify(msg));
  }

  // Closes the page's current socket as a server going down for a restart does: close code 1012,
  // reason "restart".
  async restart() {
    await this.socket.close({ code: 1012, reason: 'restart' });
  }

  // Messages of `type` the pages sent, oldest first.
  sent(type) {
    return this.received.filter((m) => m.type === type);
  }

  // Waits for the next message of `type` after the `from`-th received one; returns it and its index.
  async next(type, from = 0) {
    return eventually(() => {
      const i = this.received.findIndex((m, k) => k >= from && m.type === type);
      if (i < 0) throw new Error(`no "${type}" message from the page (got ${JSON.stringify(this.received.slice(from))})`);
      return { msg: this.received[i], index: i };
    });
  }

  // Opens the queue page and completes the greeting as the server would.
  async open(page, { entryId = null, snapshot = state([]) } = {}) {
    const before = this.received.length;
    await page.goto(this.url);
    const { msg } = await this.next('init', before);
    this.send({ type: 'hello', yourEntryId: entryId });
    if (snapshot) this.send(snapshot);
    return msg;
  }
}
