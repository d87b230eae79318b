// The landing and help pages against scripted replies of "GET /queues" and "POST /new".
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { axeViolations } from '../lib/axe.js';
import { PHONE, eventually, launch } from '../lib/browser.js';
import { ORIGIN, pageBytes, staticFile } from '../lib/fake_queue.js';
import { startPageServer } from '../lib/page_server.js';

const NBSP = '\u00a0';
const SEP = ` ${NBSP}·${NBSP} `;

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// Serves the pages through request interception; `queues` answers "GET /queues".
async function setup({ queues } = {}) {
  const context = await browser.newContext({ ...PHONE, locale: 'ru-RU', timezoneId: 'Europe/Moscow' });
  await context.route(`${ORIGIN}/**`, async (route) => {
    const req = route.request();
    const { pathname } = new URL(req.url());
    const html = (name) => route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: pageBytes(name) });
    if (pathname === '/' && req.method() === 'GET') return html('about.html');
    if (pathname === '/help.html') return html('help.html');
    if (staticFile(pathname)) return route.fulfill(staticFile(pathname));
    if (/^\/q\/[^/]+$/.test(pathname)) return html('index.html');
    if (pathname === '/queues') return queues ? queues(route) : route.fulfill({ contentType: 'application/json', body: '[]' });
    return route.fulfill({ status: 404, body: '404 page not found\n' });
  });
  await context.routeWebSocket(/\/ws$/, () => {});
  const page = await context.newPage();
  return { context, page };
}

const json = (body, status = 200) => (route) =>
  route.fulfill({ status, contentType: 'application/json', body: typeof body === 'string' ? body : JSON.stringify(body) });
const items = (page) => page.locator('#ql li').allTextContents();

describe('landing page: the list of queues', () => {
  const outcomes = [
    ['an empty list', json([]), 'Пока нет ни одной очереди — создайте первую!'],
    ['null', json('null'), 'Пока нет ни одной очереди — создайте первую!'],
    ['a body that is not JSON', json('<html>oops', 500), 'Не удалось загрузить список'],
    ['JSON that is not a list', json({ queues: [] }), 'Не удалось загрузить список'],
    ['a list item that is not a record', json([null]), 'Не удалось загрузить список'],
    ['a failed request', (route) => route.abort('connectionrefused'), 'Не удалось загрузить список'],
  ];
  for (const [label, queues, want] of outcomes) {
    test(`${label} shows "${want}"`, async () => {
      const { context, page } = await setup({ queues });
      await page.goto(`${ORIGIN}/`);
      await eventually(async () => assert.deepEqual(await items(page), [want]));
      await context.close();
    });
  }

  test('each queue is a link with its creation date and size', async () => {
    const createdAt = Date.UTC(2026, 0, 5, 12);
    const counts = [0, 1, 3, 5, 11, 22];
    const list = counts.map((count, i) => ({ id: `0000000${i}`, name: `Очередь ${i}`, createdAt, count }));
    list.push({ id: 'deadbeef', name: '<b>Кабинет</b> & "428"', createdAt, count: 2 });
    let release;
    const gate = new Promise((r) => (release = r));
    const { context, page } = await setup({ queues: async (route) => { await gate; return json(list)(route); } });
    await page.goto(`${ORIGIN}/`);
    assert.deepEqual(await items(page), ['Загрузка…']);
    release();
    await eventually(async () => assert.equal((await items(page)).length, list.length));

    const date = await page.evaluate((ms) =>
      new Date(ms).toLocaleDateString('ru-RU', { day: 'numeric', month: 'long', year: 'numeric' }), createdAt);
    assert.match(date, /^5 января 2026/);
    const metas = await page.locator('#ql .meta').allTextContents();
    const sizes = ['пусто', `1${NBSP}человек`, `3${NBSP}человека`, `5${NBSP}человек`, `11${NBSP}человек`,
      `22${NBSP}человека`, `2${NBSP}человека`];
    assert.deepEqual(metas, sizes.map((s) => `Создана ${date}${SEP}${s}`));

    const links = await page.locator('#ql a').evaluateAll((as) => as.map((a) => [a.getAttribute('href'), a.textContent]));
    assert.deepEqual(links[0], ['/q/00000000', 'Очередь 0']);
    assert.deepEqual(links[6], ['/q/deadbeef', '<b>Кабинет</b> & "428"']);
    assert.equal(await page.locator('#ql b').count(), 0);
    await context.close();
  });
});

describe('landing page: the first screen', () => {
  // Layout shifts as the browser reports them, summed over the page's life so far.
  const shifts = (page) => page.evaluate(() => new Promise((resolve) => {
    let sum = 0;
    new PerformanceObserver((l) => { for (const e of l.getEntries()) if (!e.hadRecentInput) sum += e.value; })
      .observe({ type: 'layout-shift', buffered: true });
    setTimeout(() => resolve(sum), 300);
  }));

  test('sixteen queues arriving after the first paint move nothing; the form is on the first screen', async () => {
    const createdAt = Date.UTC(2026, 0, 5, 9, 30);
    const list = Array.from({ length: 16 }, (_, i) => ({ id: `0000000${i.toString(16)}`, name: `Очередь ${i}`, createdAt, count: i }));
    let release;
    const gate = new Promise((r) => (release = r));
    const { context, page } = await setup({ queues: async (route) => { await gate; return json(list)(route); } });
    await page.setViewportSize({ width: 360, height: 640 });
    await page.goto(`${ORIGIN}/`);
    await page.waitForTimeout(300);
    const form = await page.locator('#nf button').boundingBox();
    assert.ok(form.y + form.height <= 640, `the create button ends at ${form.y + form.height}`);
    const box = await page.locator('#ul').boundingBox();
    assert.ok(box.y + box.height <= 640 && box.height >= 44, `the checkbox row ${JSON.stringify(box)}`);
    release();
    await eventually(async () => assert.equal((await items(page)).length, 16));
    const cls = await shifts(page);
    assert.ok(cls < 0.1, `CLS ${cls}`);
    assert.equal(await page.locator('.after').first().isVisible(), true);
    await context.close();
  });

  test('queues with the same name are told apart by the time they were made', async () => {
    const at = (h, m, s = 0) => Date.UTC(2026, 0, 5, h, m, s);
    const list = [
      { id: 'a0000001', name: 'Касса', createdAt: at(6, 5), count: 0 },
      { id: 'a0000002', name: 'Касса', createdAt: at(8, 40, 10), count: 1 },
      { id: 'a0000003', name: 'Касса', createdAt: at(8, 40, 50), count: 2 },
      { id: 'a0000004', name: 'Окно 3', createdAt: at(8, 40, 50), count: 0 },
    ];
    const { context, page } = await setup({ queues: json(list) });
    await page.goto(`${ORIGIN}/`);
    await eventually(async () => assert.equal((await items(page)).length, 4));
    const date = await page.evaluate((ms) =>
      new Date(ms).toLocaleDateString('ru-RU', { day: 'numeric', month: 'long', year: 'numeric' }), at(6, 5));
    // Moscow is three hours ahead; two made in the same minute get their seconds.
    assert.deepEqual(await page.locator('#ql .meta').allTextContents(), [
      `Создана ${date} в 09:05${SEP}пусто`,
      `Создана ${date} в 11:40:10${SEP}1${NBSP}человек`,
      `Создана ${date} в 11:40:50${SEP}2${NBSP}человека`,
      `Создана ${date}${SEP}пусто`,
    ]);
    await context.close();
  });
});

describe('landing page: creating a queue', () => {
  // A real server on loopback: the page's fetch must follow a genuine redirect.
  async function withServer(answer, run) {
    const posts = [];
    const srv = await startPageServer({
      'POST /new': (req, res, body) => {
        posts.push({ body, contentType: req.headers['content-type'] });
        answer(res);
      },
    });
    const context = await browser.newContext({ ...PHONE, locale: 'ru-RU' });
    const page = await context.newPage();
    try {
      await run(page, srv.url, posts);
    } finally {
      await context.close();
      await srv.close();
    }
  }
  const created = (res) => {
    res.writeHead(303, { Location: '/q/0a1b2c3d' });
    res.end();
  };

  test('the name is trimmed and percent-encoded, and the page follows the redirect', async () => {
    await withServer(created, async (page, url, posts) => {
      await page.goto(`${url}/`);
      await page.fill('#qname', '  Касса & приём = 2  ');
      await page.getByRole('button', { name: 'Создать' }).click();
      await page.waitForURL(`${url}/q/0a1b2c3d`);
      assert.deepEqual(posts, [{
        body: 'name=%D0%9A%D0%B0%D1%81%D1%81%D0%B0%20%26%20%D0%BF%D1%80%D0%B8%D1%91%D0%BC%20%3D%202',
        contentType: 'application/x-www-form-urlencoded',
      }]);
    });
  });

  test('"Не показывать в общем списке" sends unlisted=1 beside the name', async () => {
    await withServer(created, async (page, url, posts) => {
      await page.goto(`${url}/`);
      await page.fill('#qname', 'Кабинет 5');
      await page.getByText('Не показывать в общем списке').click();
      assert.equal(await page.isChecked('#unl'), true);
      await page.getByRole('button', { name: 'Создать' }).click();
      await page.waitForURL(`${url}/q/0a1b2c3d`);
      assert.deepEqual(posts.map((p) => p.body), ['name=%D0%9A%D0%B0%D0%B1%D0%B8%D0%BD%D0%B5%D1%82%205&unlisted=1']);
    });
  });

  test('Enter in the field submits; a blank name is sent empty', async () => {
    await withServer(created, async (page, url, posts) => {
      await page.goto(`${url}/`);
      await page.fill('#qname', '   ');
      await page.press('#qname', 'Enter');
      await page.waitForURL(`${url}/q/0a1b2c3d`);
      assert.deepEqual(posts.map((p) => p.body), ['name=']);
    });
  });

  const plain = (status, text) => (res) => {
    res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8' });
    res.end(text);
  };
  const GENERIC = 'Не удалось создать очередь, попробуйте ещё раз';
  // A refusal that explains itself is shown in its own words; anything else gets the generic line.
  const failures = [
    ['a reply without a redirect', plain(500, 'не удалось создать очередь\n'), GENERIC],
    ['a failed request', (res) => res.socket.destroy(), GENERIC],
    ['too many queues from this address', plain(429, 'Слишком много новых очередей с вашего адреса, попробуйте позже\n'),
      'Слишком много новых очередей с вашего адреса, попробуйте позже'],
    ['a cross-site origin', plain(403, 'Запрос с чужого сайта отклонён\n'), 'Запрос с чужого сайта отклонён'],
    ['a refusal with an empty body', plain(429, ''), GENERIC],
  ];
  for (const [label, answer, want] of failures) {
    test(`${label} shows the error line and keeps the name`, async () => {
      await withServer(answer, async (page, url) => {
        await page.goto(`${url}/`);
        assert.equal(await page.locator('#err').isVisible(), false);
        await page.fill('#qname', 'Окно 3');
        await page.getByRole('button', { name: 'Создать' }).click();
        await eventually(async () => assert.equal(await page.locator('#err').isVisible(), true));
        assert.equal(await page.locator('#err').textContent(), want);
        assert.equal(await page.getAttribute('#err', 'role'), 'status');
        assert.deepEqual(await axeViolations(page), []);
        assert.equal(await page.inputValue('#qname'), 'Окно 3');
        assert.equal(page.url(), `${url}/`);
      });
    });
  }

  test('the field limits and switches off autocompletion', async () => {
    const { context, page } = await setup();
    await page.goto(`${ORIGIN}/`);
    const attrs = await page.locator('#qname').evaluate((el) =>
      [el.maxLength, el.placeholder, el.getAttribute('autocomplete'), el.getAttribute('autocorrect')]);
    assert.deepEqual(attrs, [100, 'Название, напр. «Кабинет 428»', 'off', 'off']);
    await context.close();
  });
});

describe('help page', () => {
  test('texts with their no-break spaces, and the back link', async () => {
    const { context, page } = await setup();
    await page.goto(`${ORIGIN}/help.html`);
    assert.equal(await page.title(), 'Справка — Электронная очередь');
    const body = await page.locator('main').textContent();
    for (const want of [
      `у первого есть 60${NBSP}секунд, чтобы нажать Вернуть моё место. Если не успеет — запись удаляется.`,
      `Нужно набрать min(3,${NBSP}⌈n/2⌉) голосов, где n — число человек в очереди.`,
      'Нажмите Взять номер — можно указать имя или псевдоним, или пропустить.',
      'Когда закончите — нажмите Ухожу, чтобы освободить место.',
      'Знаете место, где люди часто стоят в живой очереди? Создайте свою очередь и распечатайте QR-код.',
      'Если вас отметили по ошибке, нажмите Вернуть моё место — после этого пять минут те же участники не смогут снова отметить вас или проголосовать за ваше удаление.',
      'На iPhone и iPad уведомления приходят, только если добавить страницу очереди на экран «Домой»',
    ]) {
      assert.ok(body.includes(want), `help page holds ${JSON.stringify(want)}`);
    }
    assert.equal(await page.getByRole('link', { name: 'Создайте свою очередь' }).getAttribute('href'), '/');

    // "← назад" goes back in history and loads nothing of its own.
    await page.goto(`${ORIGIN}/`);
    await page.goto(`${ORIGIN}/help.html`);
    await page.getByRole('link', { name: '← назад' }).click();
    await page.waitForURL(`${ORIGIN}/`);
    await context.close();
  });

  test('the queue page opens help in a new tab, where "← назад" stays put', async () => {
    const { context, page } = await setup();
    await page.goto(`${ORIGIN}/q/abcd1234`);
    const [help] = await Promise.all([context.waitForEvent('page'), page.click('#ib')]);
    await help.waitForLoadState();
    assert.equal(help.url(), `${ORIGIN}/help.html`);
    await help.getByRole('link', { name: '← назад' }).click();
    await help.waitForTimeout(300);
    assert.equal(help.url(), `${ORIGIN}/help.html`);
    await context.close();
  });
});
