// The service as it runs for real: queue-server behind nginx with the production site file, used
// over HTTPS and WSS by two people in chromium; then the proxy and the server each restart under
// the open pages.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { artifactsDir, eventually, launch } from '../../e2e/lib/browser.js';
import { QueueServer } from '../../e2e/lib/server.js';
import { TlsProxy } from './tls_proxy.js';

const ZBARIMG = process.env.QS_ZBARIMG || 'zbarimg';
const WAIT = { timeout: 15000 };

let dir;
let server;
let proxy;
let browser;

// Whatever happens to the test, nothing it started outlives it.
function killAll() {
  proxy?.killNow();
  server?.child?.kill('SIGKILL');
}
process.on('exit', killAll);
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, () => {
    killAll();
    process.exit(1);
  });
}

before(async () => {
  dir = mkdtempSync(path.join(os.tmpdir(), 'qs-deploy-'));
  server = await new QueueServer().start();
  proxy = await new TlsProxy(dir, server.port).start();
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await proxy?.stop();
  await server?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

async function person() {
  const context = await browser.newContext({
    ignoreHTTPSErrors: true, viewport: { width: 360, height: 740 }, locale: 'ru-RU',
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // Every live connection the page opens, failed attempts included, with the messages it got.
  const sockets = [];
  page.on('websocket', (ws) => {
    const s = { url: ws.url(), got: [] };
    sockets.push(s);
    ws.on('framereceived', ({ payload }) => s.got.push(JSON.parse(String(payload))));
  });
  const lastHello = () => sockets.at(-1)?.got.find((m) => m.type === 'hello');
  return { context, page, errors, sockets, lastHello };
}

const shot = (page, name) => page.screenshot({ path: path.join(artifactsDir(), `${name}.png`), fullPage: true });
const names = (page) => page.locator('#ql .card .nm').allTextContents();
const visible = (page, sel) => page.locator(sel).first().isVisible();
const token = (page, id) => page.evaluate((k) => localStorage.getItem(k), `qt:${id}`);

async function join(page, name) {
  await page.locator('#jb').click();
  await page.fill('#ni', name);
  await page.locator('#jf').getByRole('button', { name: 'Встать', exact: true }).click();
  await eventually(async () => assert.equal(await page.locator('.card.mine .nm').textContent(), name), WAIT);
}

function plainGet(url) {
  return new Promise((resolve, reject) => {
    http.get(url, { agent: false }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, location: res.headers.location }));
    }).on('error', reject);
  });
}

function decodeQr(png, name) {
  const file = path.join(dir, `${name}.png`);
  writeFileSync(file, png);
  return execFileSync(ZBARIMG, ["--raw", "-q", "--nodbus", file], { encoding: 'utf8' }).trim();
}

test('plain HTTP is only redirected to HTTPS, path and query kept', async () => {
  const cases = [
    { path: '/', want: 'https://127.0.0.1/' },
    { path: '/q/0a1b2c3d?from=print', want: 'https://127.0.0.1/q/0a1b2c3d?from=print' },
    { path: '/q/0a1b2c3d/ws', want: 'https://127.0.0.1/q/0a1b2c3d/ws' },
    { path: '/new', want: 'https://127.0.0.1/new' },
  ];
  for (const c of cases) {
    const got = await plainGet(`${proxy.httpOrigin}${c.path}`);
    assert.deepEqual(got, { status: 301, location: c.want }, c.path);
  }
});

test('two people use a queue over HTTPS and WSS, through proxy and server restarts', async () => {
  const anna = await person();
  const boris = await person();
  const A = anna.page, B = boris.page;

  // Landing page over TLS, then a new queue from its form.
  await A.goto(`${proxy.origin}/`);
  await eventually(async () =>
    assert.deepEqual(await A.locator('#ql li').allTextContents(), ['Пока нет ни одной очереди — создайте первую!']), WAIT);
  await A.fill('#qname', 'Окно 3');
  await A.getByRole('button', { name: 'Создать' }).click();
  await A.waitForURL(new RegExp(`^${proxy.origin}/q/[0-9a-f]{8}$`));
  const queueUrl = A.url();
  const id = queueUrl.split('/').pop();
  await eventually(async () => assert.equal(await A.title(), 'Окно 3'), WAIT);
  assert.deepEqual(anna.sockets.map((s) => s.url), [`wss://127.0.0.1:${proxy.tlsPort}/q/${id}/ws`]);

  // Both join and see each other live.
  await join(A, 'Аня');
  await B.goto(queueUrl);
  await eventually(async () => assert.deepEqual(await names(B), ['Аня']), WAIT);
  await join(B, 'Борис');
  await eventually(async () => assert.deepEqual(await names(A), ['Аня', 'Борис']), WAIT);
  await shot(A, 'deploy_queue_https');

  // The QR image: the page loads it through the proxy, and it leads back to this queue over
  // HTTPS with the proxy's port, whatever scheme a client claims for itself.
  await eventually(async () => assert.equal(await A.locator('#qr-img').evaluate((img) => img.naturalWidth), 256), WAIT);
  const qrCases = [
    { name: 'as the page asks', headers: {} },
    { name: 'client claims http', headers: { 'X-Forwarded-Proto': 'http' } },
  ];
  for (const c of qrCases) {
    const res = await anna.context.request.get(`${proxy.origin}/q/${id}/qr.png`, { headers: c.headers });
    assert.equal(res.status(), 200, c.name);
    assert.equal(res.headers()['content-type'], 'image/png', c.name);
    assert.equal(decodeQr(await res.body(), `qr_${qrCases.indexOf(c)}`), queueUrl, c.name);
  }

  // The proxy restarts: every live connection drops; the pages reconnect by themselves and,
  // since the server kept its memory, the token sent on the new connection re-attaches each of
  // them to their entry. The bar hides on open, before the server's greeting: only the greeting
  // on the new connection tells attached from not.
  const entryOf = (who) => who.sockets.flatMap((s) => s.got).find((m) => m.type === 'joined').yourEntryId;
  const annaToken = await token(A, id);
  const opened = new Map([anna, boris].map((who) => [who, who.sockets.length]));
  await proxy.stop();
  for (const p of [A, B]) await eventually(async () => assert.equal(await visible(p, '#disc'), true), WAIT);
  await shot(A, 'deploy_disconnected');
  await proxy.start();
  for (const [who, name] of [[anna, 'Аня'], [boris, 'Борис']]) {
    await eventually(async () => assert.equal(await visible(who.page, '#disc'), false), WAIT);
    await eventually(async () => assert.ok(who.lastHello()), WAIT);
    assert.ok(who.sockets.length > opened.get(who), name);
    assert.equal(who.lastHello().yourEntryId, entryOf(who), name);
    await eventually(async () => assert.equal(await who.page.locator('.card.mine .nm').textContent(), name), WAIT);
  }
  assert.equal(await token(A, id), annaToken);

  // The server restarts on the same port and store behind the running proxy: the pages come back
  // to the same queue; participants live in memory only, so it is empty and numbering restarts.
  await server.kill();
  for (const p of [A, B]) await eventually(async () => assert.equal(await visible(p, '#disc'), true), WAIT);
  const down = anna.sockets.length;
  await server.start();
  for (const p of [A, B]) await eventually(async () => assert.equal(await visible(p, '#disc'), false), WAIT);
  // While the server was down the page's attempts reached the proxy and failed there; the
  // greeting comes on one made after the server is back.
  await eventually(async () => assert.ok(anna.sockets.length > down && anna.lastHello()), WAIT);
  assert.equal(anna.lastHello().yourEntryId, null);
  await eventually(async () => assert.equal(await A.locator('#jh').textContent(), 'Очередь пуста — будьте первым!'), WAIT);
  assert.equal(await A.title(), 'Окно 3');
  await join(B, 'Борис');
  assert.equal(await B.locator('.card.mine .num').textContent(), '1');
  await eventually(async () => assert.deepEqual(await names(A), ['Борис']), WAIT);

  for (const p of [anna, boris]) {
    assert.deepEqual(p.errors, []);
    await p.context.close();
  }
});
