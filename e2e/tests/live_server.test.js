// Three participants on the real server: create, join, mark, restore, vote, leave, reload, and a
// server that dies and comes back on the same port and store.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { DESKTOP, PHONE, artifactsDir, eventually, launch } from '../lib/browser.js';
import { QueueServer } from '../lib/server.js';

// Long enough to see the countdown and press restore, short enough to watch a removal.
const GRACE_MS = 12000;
const WAIT = { timeout: 15000 };

let browser;
let server;
before(async () => {
  browser = await launch();
  server = await new QueueServer({ graceMs: GRACE_MS }).start();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

async function person(device) {
  const context = await browser.newContext({ ...device, locale: 'ru-RU', timezoneId: 'Europe/Moscow' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  return { context, page, errors };
}

const shot = (page, name) => page.screenshot({ path: path.join(artifactsDir(), `${name}.png`), fullPage: true });
const names = (page) => page.locator('#ql .card .nm').allTextContents();
const visible = (page, sel) => page.locator(sel).first().isVisible();
const click = (page, scope, label) => page.locator(scope).getByRole('button', { name: label, exact: true }).click();

async function join(page, name) {
  await page.locator('#jb').click();
  if (name) await page.fill('#ni', name);
  await click(page, '#jf', name ? 'Встать' : 'Пропустить');
  await eventually(async () => assert.equal(await page.locator('.card.mine').count(), 1), WAIT);
}

test('a queue from creation to a server restart', async () => {
  const anna = await person(PHONE);
  const boris = await person(DESKTOP);
  const vera = await person(PHONE);
  const A = anna.page, B = boris.page, C = vera.page;

  // Landing page: nothing yet; create a queue from the form.
  await A.goto(`${server.url}/`);
  await eventually(async () =>
    assert.deepEqual(await A.locator('#ql li').allTextContents(), ['Пока нет ни одной очереди — создайте первую!']), WAIT);
  await A.fill('#qname', '  Кабинет 428  ');
  await A.getByRole('button', { name: 'Создать' }).click();
  await A.waitForURL(/\/q\/[0-9a-f]{8}$/);
  const queueUrl = A.url();
  const id = queueUrl.split('/').pop();
  await eventually(async () => assert.equal(await A.title(), 'Кабинет 428'), WAIT);
  assert.equal(await A.locator('#jh').textContent(), 'Очередь пуста — будьте первым!');
  await shot(A, 'queue_empty_phone');

  // Three people join and see each other live.
  await join(A, 'Аня');
  assert.match(await A.evaluate((k) => localStorage.getItem(k), `qt:${id}`), /^[0-9a-f]{32}$/);
  await B.goto(queueUrl);
  await eventually(async () => assert.deepEqual(await names(B), ['Аня']), WAIT);
  await join(B, 'Борис');
  await C.goto(queueUrl);
  await join(C, '');
  for (const p of [A, B, C]) {
    await eventually(async () => assert.deepEqual(await names(p), ['Аня', 'Борис', '#3']), WAIT);
  }

  // The landing page lists the queue with its size.
  const list = await (await browser.newContext({ ...DESKTOP, locale: 'ru-RU' })).newPage();
  await list.goto(`${server.url}/`);
  await eventually(async () => assert.match(await list.locator('#ql .meta').first().textContent(), /3\u00a0человека$/), WAIT);
  assert.equal(await list.locator('#ql a').first().textContent(), 'Кабинет 428');
  await shot(list, 'landing_desktop');
  await list.setViewportSize(PHONE.viewport);
  await shot(list, 'landing_phone');
  await list.goto(`${server.url}/help.html`);
  await shot(list, 'help_phone');
  await list.setViewportSize(DESKTOP.viewport);
  await shot(list, 'help_desktop');
  await list.context().close();

  // Борис marks the head; Аня sees the banner and the countdown, then restores.
  await B.getByRole('button', { name: 'Отметить ушедшим' }).click();
  await click(B, '.confirm', 'Отметить');
  await eventually(async () => assert.equal(await A.locator('#rb-txt').textContent(),
    '#2 отметил вас как обслуженного — это ошибка?'), WAIT);
  assert.match(await A.locator('.card [data-pa]').textContent(), /^\d+с$/);
  assert.match(await A.locator('#me-left').textContent(), /^\d+с$/);
  await eventually(async () => assert.equal(await C.locator('.card.pending').count(), 1), WAIT);
  await shot(A, 'queue_marked_phone');
  await A.locator('#rb').getByRole('button', { name: 'Вернуть моё место' }).click();
  await eventually(async () => assert.equal(await visible(A, '#rb'), false), WAIT);
  await eventually(async () => assert.equal(await B.locator('.card.pending').count(), 0), WAIT);

  // Voting: with three in the queue two votes are needed; then the grace period runs out.
  const veraCard = (p) => p.locator('#ql .card').nth(2);
  await veraCard(A).getByRole('button').click();
  await eventually(async () => assert.equal(await veraCard(C).locator('.votes').textContent(), '1/2 за удаление'), WAIT);
  await eventually(async () =>
    assert.equal(await veraCard(B).getByRole('button').textContent(), 'Голосовать за удаление (1/2)'), WAIT);
  await shot(B, 'queue_vote_desktop');
  await veraCard(B).getByRole('button').click();
  await eventually(async () => assert.equal(await C.locator('#rb-txt').textContent(),
    '#1, #2 проголосовали за ваше удаление — это ошибка?'), WAIT);
  await shot(C, 'queue_voted_phone');
  await eventually(async () => assert.deepEqual(await names(A), ['Аня', 'Борис']), { timeout: GRACE_MS + 15000 });
  // Вера's page forgets its token and offers to join again.
  await eventually(async () => assert.equal(await visible(C, '#js'), true), WAIT);
  assert.equal(await C.evaluate((k) => localStorage.getItem(k), `qt:${id}`), null);

  // Борис leaves.
  await click(B, '.card.mine', 'Ухожу');
  await click(B, '.confirm', 'Ухожу');
  await eventually(async () => assert.deepEqual(await names(A), ['Аня']), WAIT);
  assert.equal(await visible(B, '#js'), true);

  // Аня reloads and stays attached to her entry.
  await A.reload();
  await eventually(async () => assert.equal(await A.locator('.card.mine .nm').textContent(), 'Аня'), WAIT);
  await shot(A, 'queue_phone');

  // The server dies: the bar shows. It comes back on the same port and store: the queue is still
  // there, empty (participants live in memory only), and the stale token leaves Аня a visitor.
  await server.kill();
  await eventually(async () => assert.equal(await visible(A, '#disc'), true), WAIT);
  await shot(A, 'queue_disconnected_phone');
  await server.start();
  await eventually(async () => assert.equal(await visible(A, '#disc'), false), WAIT);
  await eventually(async () => assert.equal(await A.locator('#jh').textContent(), 'Очередь пуста — будьте первым!'), WAIT);
  assert.equal(await A.title(), 'Кабинет 428');
  assert.equal(await A.locator('#nt-txt').textContent(), 'Очередь перезапущена — вашего номера в ней больше нет');
  await shot(A, 'queue_restarted_phone');
  await join(A, 'Аня');
  assert.equal(await visible(A, '#nt'), false);
  assert.equal(await A.locator('.card.mine .num').textContent(), '1');
  await eventually(async () => assert.deepEqual(await names(C), ['Аня']), WAIT);

  for (const p of [anna, boris, vera]) {
    assert.deepEqual(p.errors, []);
    await p.context.close();
  }
});

test('a link that goes silent, and a leave confirmed while the link is down', async () => {
  const { LinkProxy } = await import('../lib/proxy.js');
  const proxy = await new LinkProxy(server.port).start();
  // Anna reaches the server through the relay, checking her connection every second.
  const anna = await person(PHONE);
  await anna.context.addInitScript(() => { window.qsTiming = { pingMs: 1000, answerMs: 1000 }; });
  const boris = await person(DESKTOP);
  const A = anna.page, B = boris.page;
  try {
    const created = await fetch(`${server.url}/new`, {
      method: 'POST', redirect: 'manual', body: 'name=Касса',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', Origin: server.url },
    });
    const qpath = new URL(created.headers.get('location'), server.url).pathname;
    await A.goto(`${proxy.url}${qpath}`);
    await join(A, 'Аня');
    await B.goto(`${server.url}${qpath}`);
    await join(B, 'Борис');
    await eventually(async () => assert.deepEqual(await names(A), ['Аня', 'Борис']), WAIT);

    // Silence: no close reaches the browser, yet the bar shows within the answer deadline.
    proxy.silence();
    await eventually(async () => assert.equal(await visible(A, '#disc'), true), WAIT);
    proxy.up();
    await eventually(async () => assert.equal(await visible(A, '#disc'), false), WAIT);
    await eventually(async () => assert.equal(await A.locator('.card.mine .nm').textContent(), 'Аня'), WAIT);

    // Down: Anna confirms leaving. Her entry stays until the link is back, then it goes.
    proxy.down();
    await eventually(async () => assert.equal(await visible(A, '#disc'), true), WAIT);
    await click(A, '.card.mine', 'Ухожу');
    await click(A, '.confirm', 'Ухожу');
    await B.waitForTimeout(500);
    assert.deepEqual(await names(B), ['Аня', 'Борис']);
    proxy.up();
    await eventually(async () => assert.deepEqual(await names(B), ['Борис']), WAIT);
    await eventually(async () => assert.deepEqual(await names(A), ['Борис']), WAIT);
    assert.equal(await visible(A, '#js'), true);
    assert.equal(await A.evaluate((k) => localStorage.getItem(k), `qt:${qpath.split('/').pop()}`), null);
    for (const p of [anna, boris]) assert.deepEqual(p.errors, []);
  } finally {
    await anna.context.close();
    await boris.context.close();
    await proxy.close();
  }
});

test('a leave tapped into a link that has silently died still goes through', async () => {
  const { LinkProxy } = await import('../lib/proxy.js');
  const proxy = await new LinkProxy(server.port).start();
  const anna = await person(PHONE);
  await anna.context.addInitScript(() => { window.qsTiming = { pingMs: 1000, answerMs: 1000 }; });
  const boris = await person(DESKTOP);
  const A = anna.page, B = boris.page;
  try {
    const created = await fetch(`${server.url}/new`, {
      method: 'POST', redirect: 'manual', body: 'name=Окно',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', Origin: server.url },
    });
    const qpath = new URL(created.headers.get('location'), server.url).pathname;
    const key = `qt:${qpath.split('/').pop()}`;
    await A.goto(`${proxy.url}${qpath}`);
    await join(A, 'Аня');
    await B.goto(`${server.url}${qpath}`);
    await join(B, 'Борис');
    await eventually(async () => assert.deepEqual(await names(A), ['Аня', 'Борис']), WAIT);

    // The link dies without a close; the page still takes its socket for open and sends the leave.
    proxy.silence();
    await click(A, '.card.mine', 'Ухожу');
    await click(A, '.confirm', 'Ухожу');
    assert.equal(await A.locator('#lv').textContent(), 'Выходим из очереди…');
    assert.match(await A.evaluate((k) => localStorage.getItem(k), key), /^[0-9a-f]{32}$/);
    await B.waitForTimeout(500);
    assert.deepEqual(await names(B), ['Аня', 'Борис'], 'the first leave was lost on the way');
    proxy.up();
    await eventually(async () => assert.deepEqual(await names(B), ['Борис']), WAIT);
    await eventually(async () => assert.equal(await A.locator('#lv').textContent(), 'Вы вышли из очереди'), WAIT);
    assert.equal(await A.evaluate((k) => localStorage.getItem(k), key), null);
    assert.equal(await visible(A, '#nt'), false);
    for (const p of [anna, boris]) assert.deepEqual(p.errors, []);
  } finally {
    await anna.context.close();
    await boris.context.close();
    await proxy.close();
  }
});

test('the poster is one A4 sheet whose QR code leads to the queue', async () => {
  const { execFileSync } = await import('node:child_process');
  const { writeFileSync } = await import('node:fs');
  const { axeViolations } = await import('../lib/axe.js');
  const p = await person(DESKTOP);
  const make = async (name) => {
    const r = await fetch(`${server.url}/new`, {
      method: 'POST', redirect: 'manual', body: `name=${encodeURIComponent(name)}`,
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', Origin: server.url },
    });
    return new URL(r.headers.get('location'), server.url).pathname;
  };
  try {
    const names = ['Кабинет 428', `Приём документов ${'и выдача справок '.repeat(5)}`.slice(0, 100)];
    for (const [i, name] of names.entries()) {
      const qpath = await make(name);
      // Linked from the queue page and from the board.
      await p.page.goto(`${server.url}${qpath}`);
      assert.equal(await p.page.getAttribute('#pl', 'href'), `${qpath}/poster`);
      await p.page.goto(`${server.url}${qpath}?board`);
      assert.equal(await p.page.getAttribute('#bd-poster', 'href'), `${qpath}/poster`);

      await p.page.goto(`${server.url}${qpath}/poster`);
      assert.equal(await p.page.locator('h1').textContent(), name.trim());
      assert.equal(await p.page.locator('#link').textContent(), `127.0.0.1:${server.port}${qpath}`);
      assert.deepEqual(await p.page.locator('li').allTextContents(),
        ['Отсканируйте код', 'Нажмите «Взять номер»', 'Следите за очередью — телефон предупредит']);
      assert.equal(await p.page.getByRole('button', { name: 'Распечатать' }).isVisible(), true);
      await eventually(async () => assert.equal(await p.page.locator('#qr').evaluate((img) => img.naturalWidth), 256), WAIT);
      assert.deepEqual(await axeViolations(p.page), []);
      await p.page.emulateMedia({ media: 'print' });
      assert.equal(await p.page.getByRole('button', { name: 'Распечатать' }).isVisible(), false, 'the button is not printed');
      const qrWidthCm = await p.page.locator('#qr').evaluate((img) => img.getBoundingClientRect().width / 96 * 2.54);
      assert.ok(qrWidthCm >= 12, `QR ${qrWidthCm} cm wide`);
      await p.page.emulateMedia({ media: null });

      const pdf = path.join(artifactsDir(), `poster_${i}.pdf`);
      writeFileSync(pdf, await p.page.pdf({ preferCSSPageSize: true, printBackground: true }));
      const info = execFileSync('pdfinfo', [pdf], { encoding: 'utf8' });
      assert.match(info, /^Pages:\s+1$/m, info);
      assert.match(info, /^Page size:.*\(A4\)$/m, info);
      execFileSync('pdftoppm', ['-r', '100', '-png', '-singlefile', pdf, pdf.replace(/\.pdf$/, '')]);
      const decoded = execFileSync('zbarimg', ['-q', '--raw', pdf.replace(/\.pdf$/, '.png')], { encoding: 'utf8' }).trim();
      assert.equal(decoded, `${server.url}${qpath}`);
    }
    // An unknown queue: the queue page's answer, a redirect to the landing page.
    await p.page.goto(`${server.url}/q/deadbeef/poster`);
    assert.equal(p.page.url(), `${server.url}/`);
    assert.deepEqual(p.errors, []);
  } finally {
    await p.context.close();
  }
});
