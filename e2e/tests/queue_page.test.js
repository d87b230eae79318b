// The queue page against a scripted live channel: what it sends, what it stores and what it draws
// for each kind of snapshot.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import path from 'node:path';

import { DESKTOP, PHONE, artifactsDir, eventually, launch } from '../lib/browser.js';
import { FakeQueue, entry, state } from '../lib/fake_queue.js';

const NBSP = '\u00a0';
const SEP = ` ${NBSP}·${NBSP} `;

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// A fresh browser profile with the fake server; `clock` installs a controllable clock first. It
// is installed a second early and paused at the wanted time, so the page's time moves only when a
// test runs it forward, however slow the machine.
async function setup({ device = PHONE, clock } = {}) {
  const context = await browser.newContext({ ...device, locale: 'ru-RU', timezoneId: 'Europe/Moscow' });
  const page = await context.newPage();
  if (clock) {
    await page.clock.install({ time: clock - 1000 });
    await page.clock.pauseAt(clock);
  }
  const q = await new FakeQueue(context).install();
  return { context, page, q };
}

const text = (page, sel) => page.locator(sel).first().textContent();
const visible = (page, sel) => page.locator(sel).first().isVisible();
const token = (page, key = 'qt:abcd1234') => page.evaluate((k) => localStorage.getItem(k), key);

async function expectText(page, sel, want) {
  await eventually(async () => assert.equal(await text(page, sel), want, sel));
}

describe('first visit and joining', () => {
  test('a first visit announces an empty token and shows the empty queue', async () => {
    const { context, page, q } = await setup();
    await page.goto(q.url);
    // The QR image and its link are set before any message arrives.
    assert.equal(await page.getAttribute('#qr-img', 'src'), '/q/abcd1234/qr.png');
    assert.equal(await page.getAttribute('#qr-lnk', 'href'), '/q/abcd1234/qr.png');
    assert.equal(await page.title(), 'Очередь…');
    const { msg } = await q.next('init');
    assert.deepEqual(msg, { type: 'init', token: '' });
    assert.equal(await visible(page, '#disc'), false);

    q.send({ type: 'hello', yourEntryId: null });
    q.send(state([], { name: 'Окно <3> & «кассы»' }));
    await expectText(page, '#jh', 'Очередь пуста — будьте первым!');
    await expectText(page, '#ql', 'Отсканируйте QR-код, чтобы встать в очередь');
    // The queue's name is plain text, in the header and the title.
    assert.equal(await text(page, '#qn'), 'Окно <3> & «кассы»');
    assert.equal(await page.title(), 'Окно <3> & «кассы»');
    assert.equal(await visible(page, '#jb'), true);
    assert.equal(await visible(page, '#jf'), false);
    assert.equal(await visible(page, '#rb'), false);
    await context.close();
  });

  test('the join form sends the trimmed name, stores the token and shows the own entry', async () => {
    const { context, page, q } = await setup();
    await q.open(page, { snapshot: state([entry(1)]) });
    await page.click('#jb');
    assert.equal(await visible(page, '#jf'), true);
    assert.equal(await visible(page, '#jb'), false);
    await eventually(async () => assert.equal(await page.evaluate(() => document.activeElement.id), 'ni'));

    await page.fill('#ni', '  Аня  ');
    // Enter in the name field joins, as "Встать" does.
    await page.keyboard.press('Enter');
    const { msg } = await q.next('join');
    assert.deepEqual(msg, { type: 'join', name: 'Аня' });
    assert.equal(await visible(page, '#jf'), false);

    q.send({ type: 'joined', yourToken: 'f'.repeat(32), yourEntryId: entry(2).id });
    await eventually(async () => assert.equal(await token(page), 'f'.repeat(32)));
    // Until the snapshot with the new entry arrives, the join section stays, with the form closed.
    assert.equal(await visible(page, '#js'), true);
    assert.equal(await visible(page, '#jb'), true);

    q.send(state([entry(1), entry(2, { name: 'Аня' })]));
    await eventually(async () => assert.equal(await visible(page, '#js'), false));
    const mine = page.locator('.card.mine');
    assert.equal(await mine.locator('.nm').textContent(), 'Аня');
    assert.equal(await mine.locator('.you').textContent(), 'вы');
    assert.equal(await mine.locator('button').textContent(), 'Ухожу');
    // The name field keeps what was typed.
    assert.equal(await page.inputValue('#ni'), '  Аня  ');
    assert.equal(q.received.filter((m) => m.type === 'join').length, 1);
    await context.close();
  });

  test('"Пропустить" joins without a name', async () => {
    const { context, page, q } = await setup();
    await q.open(page);
    await page.click('#jb');
    await page.fill('#ni', 'ignored');
    await page.getByRole('button', { name: 'Пропустить', exact: true }).click();
    const { msg } = await q.next('join');
    assert.deepEqual(msg, { type: 'join', name: '' });
    await context.close();
  });

  test('a stored token is announced and "hello" makes the entry the own one', async () => {
    const { context, page, q } = await setup();
    await page.goto(q.url);
    await page.evaluate(() => {
      localStorage.setItem('qt:abcd1234', 'a'.repeat(32));
      localStorage.setItem('qt:other000', 'b'.repeat(32));
    });
    const before = q.received.length;
    await page.reload();
    const { msg } = await q.next('init', before);
    assert.deepEqual(msg, { type: 'init', token: 'a'.repeat(32) });
    q.send({ type: 'hello', yourEntryId: entry(3).id });
    q.send(state([entry(1), entry(2), entry(3)]));
    await eventually(async () => assert.equal(await page.locator('.card.mine .num').textContent(), '3'));
    assert.equal(await visible(page, '#js'), false);
    await context.close();
  });
});

describe('drawing the list', () => {
  test('join heading counts and plurals', async () => {
    const { context, page, q } = await setup();
    await q.open(page, { snapshot: null });
    const cases = [
      [1, 'человек'], [2, 'человека'], [5, 'человек'], [11, 'человек'], [12, 'человек'],
      [21, 'человек'], [22, 'человека'], [111, 'человек'],
    ];
    for (const [n, word] of cases) {
      q.send(state(Array.from({ length: n }, (_, i) => entry(i + 1))));
      await expectText(page, '#jh', `В очереди: ${n} ${word}`);
    }
    await context.close();
  });

  test('wait estimates follow the average and the place', async () => {
    const { context, page, q } = await setup();
    await q.open(page, { snapshot: state([entry(1), entry(2), entry(3), entry(4)], { avgDuration: 40 }) });
    const waits = page.locator('.card .wait');
    await eventually(async () =>
      assert.deepEqual(await waits.allTextContents(), ['первый', 'ожид. ~40 с', 'ожид. ~80 с', 'ожид. ~2 мин']));
    q.send(state([entry(1), entry(2), entry(3)]));
    await eventually(async () => assert.deepEqual(await waits.allTextContents(), ['первый', 'ожид. ?', 'ожид. ?']));
    // Rounding at the seconds/minutes boundary: [average, index, wait text].
    const rounding = [
      [89.4, 1, '~89 с'], [89.6, 1, '~90 с'], [90, 1, '~2 мин'], // 1.5 minutes rounds up
      [44.9, 2, '~90 с'], [45, 2, '~2 мин'], [100, 2, '~3 мин'],
    ];
    for (const [avg, idx, want] of rounding) {
      q.send(state([entry(1), entry(2), entry(3)], { avgDuration: avg }));
      await eventually(async () => assert.equal((await waits.allTextContents())[idx], `ожид. ${want}`, `avg ${avg} at ${idx}`));
    }
    await context.close();
  });

  test('names are shown literally and a nameless entry shows its number', async () => {
    const { context, page, q } = await setup();
    const evil = '<img src=x onerror="window.pwned=1">&amp; "q" \'s\'';
    await q.open(page, { snapshot: state([entry(1, { name: evil }), entry(2)]) });
    const names = page.locator('.card .nm');
    await eventually(async () => assert.deepEqual(await names.allTextContents(), [evil, '#2']));
    assert.equal(await page.locator('#ql img').count(), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    // The meta line: time of day, the separator, the wait text.
    const meta = await page.locator('.card .meta').first().textContent();
    assert.equal(meta, `10:06:09${SEP}первый`);
    await context.close();
  });

  test('vote counts use the threshold for the whole list, pending entries included', async () => {
    const { context, page, q } = await setup();
    await q.open(page, { snapshot: null });
    const want = [1, 1, 2, 2, 3, 3, 3];
    for (let n = 1; n <= 7; n++) {
      const list = Array.from({ length: n }, (_, i) => entry(i + 1, i === n - 1 ? { pendingBy: [99] } : {}));
      if (n > 2) list[0] = entry(1, { status: 'pending_removal', pendingBy: [98], pendingAt: Date.now() });
      q.send(state(list));
      await expectText(page, '.votes', `1/${want[n - 1]} за удаление`);
    }
    await context.close();
  });
});

describe('actions', () => {
  // Viewer is number 2 among 1..4.
  const four = (fields = {}) => [1, 2, 3, 4].map((n) => entry(n, fields[n] || {}));

  test('buttons per card for a participant and none for a visitor', async () => {
    const { context, page, q } = await setup();
    await q.open(page, { snapshot: state(four({ 3: { pendingBy: [1] } })) });
    const labels = () => page.locator('.card').evaluateAll((cards) =>
      cards.map((c) => [...c.querySelectorAll('button')].map((b) => (b.disabled ? '(off) ' : '') + b.textContent)));
    await eventually(async () => assert.deepEqual(await labels(), [[], [], [], []]));

    q.send({ type: 'hello', yourEntryId: entry(2).id });
    await eventually(async () => assert.deepEqual(await labels(), [
      ['Отметить ушедшим'], ['Ухожу'], ['Голосовать за удаление (1/2)'], ['Голосовать за удаление'],
    ]));

    // Once the viewer's own number stands in some entry's list, every vote button is off.
    q.send(state(four({ 3: { pendingBy: [1, 2] } })));
    await eventually(async () => assert.deepEqual(await labels(), [
      ['Отметить ушедшим'], ['Ухожу'], ['(off) Голосовать за удаление'], ['(off) Голосовать за удаление'],
    ]));
    await context.close();
  });

  test('voting sends at once; marking and leaving ask first', async () => {
    const { context, page, q } = await setup();
    await q.open(page, { entryId: entry(2).id, snapshot: state(four()) });
    await page.locator('.card').nth(3).locator('button').click();
    assert.deepEqual((await q.next('vote_remove')).msg, { type: 'vote_remove', entryId: entry(4).id });

    // Marking: the confirmation names the number; "Отмена" closes it without sending.
    await page.getByRole('button', { name: 'Отметить ушедшим' }).click();
    await expectText(page, '.confirm p', 'Отметить №1 как ушедшего?');
    await page.locator('.confirm').getByRole('button', { name: 'Отмена', exact: true }).click();
    assert.equal(await page.locator('.confirm').count(), 0);
    await page.getByRole('button', { name: 'Отметить ушедшим' }).click();
    // The open confirmation survives a redraw and follows its entry.
    q.send(state([entry(5), ...four()]));
    await eventually(async () => assert.equal(await page.locator('.card').count(), 5));
    assert.equal(await page.locator('.card').nth(1).locator('.confirm p').textContent(), 'Отметить №1 как ушедшего?');
    await page.locator('.confirm').getByRole('button', { name: 'Отметить', exact: true }).click();
    assert.deepEqual((await q.next('mark_done')).msg, { type: 'mark_done', entryId: entry(1).id });
    assert.equal(await page.locator('.confirm').count(), 0);

    // Leaving: the entry is no longer shown as ours at once, but the token is kept until a
    // snapshot without the entry shows the leave done.
    q.send({ type: 'joined', yourToken: 'c'.repeat(32), yourEntryId: entry(2).id });
    await eventually(async () => assert.equal(await token(page), 'c'.repeat(32)));
    await page.locator('.card.mine').getByRole('button', { name: 'Ухожу', exact: true }).click();
    await expectText(page, '.confirm p', 'Покинуть очередь?');
    await page.locator('.confirm').getByRole('button', { name: 'Ухожу', exact: true }).click();
    assert.deepEqual((await q.next('done')).msg, { type: 'done' });
    await eventually(async () => assert.equal(await visible(page, '#js'), true));
    assert.equal(await page.locator('.card.mine').count(), 0);
    assert.equal(await text(page, '#lv'), 'Выходим из очереди…');
    assert.equal(await token(page), 'c'.repeat(32));
    q.send(state([entry(5), entry(1), entry(3), entry(4)]));
    await expectText(page, '#lv', 'Вы вышли из очереди');
    assert.equal(await token(page), null);
    await context.close();
  });

  test('an entry removed by others clears the token; a snapshot older than "joined" does not', async () => {
    const { context, page, q } = await setup();
    await q.open(page, { snapshot: state([entry(1)]) });
    q.send({ type: 'joined', yourToken: 'd'.repeat(32), yourEntryId: entry(2).id });
    // A snapshot queued before the join, delivered after the reply.
    q.send(state([entry(1)]));
    q.send({ type: 'error', reason: 'probe', onNumber: 0 });
    await eventually(async () => assert.equal(await token(page), 'd'.repeat(32)));
    q.send(state([entry(1), entry(2)]));
    await eventually(async () => assert.equal(await page.locator('.card.mine').count(), 1));
    // Now removed for real.
    q.send(state([entry(1)]));
    await eventually(async () => assert.equal(await token(page), null));
    assert.equal(await visible(page, '#js'), true);
    await context.close();
  });

  test('malformed and unknown messages change nothing', async () => {
    const { context, page, q } = await setup();
    await q.open(page, { snapshot: state([entry(1)]) });
    await expectText(page, '#jh', 'В очереди: 1 человек');
    q.send('{not json');
    q.send('null');
    q.send({ type: 'STATE', entries: [] });
    q.send({ type: 'error', reason: 'not_allowed' });
    q.send(state([entry(1), entry(2)]));
    await expectText(page, '#jh', 'В очереди: 2 человека');
    assert.equal(await page.locator('#toast').textContent(), '');
    await context.close();
  });
});

describe('grace period, countdown and notices', () => {
  const T0 = new Date('2026-12-21T10:00:00Z').getTime();

  test('banner texts for marks and votes', async () => {
    const { context, page, q } = await setup();
    await q.open(page, { entryId: entry(2).id, snapshot: null });
    const cases = [
      [[4], '#4 отметил вас как обслуженного — это ошибка?', 'Отметил #4 — удаление через '],
      [[4, 7], '#4, #7 проголосовали за ваше удаление — это ошибка?', 'Отметил #4, #7 — удаление через '],
      // The marker left during the grace period: the list is empty, the texts stay.
      [[], ' отметил вас как обслуженного — это ошибка?', 'Отметил  — удаление через '],
    ];
    for (const [by, banner, grace] of cases) {
      q.send(state([entry(1), entry(2, { status: 'pending_removal', pendingBy: by, pendingAt: Date.now() })]));
      await expectText(page, '#rb-txt', banner);
      assert.equal(await visible(page, '#rb'), true);
      const block = await text(page, '.card.mine .grace');
      assert.ok(block.startsWith(grace), `${JSON.stringify(block)} starts with ${JSON.stringify(grace)}`);
      // No button on the own pending card; the banner offers the way back.
      assert.equal(await page.locator('.card.mine button').count(), 0);
      assert.equal(await page.locator('.card.mine').evaluate((c) => c.classList.contains('pending')), true);
    }
    await page.click('#rb button');
    assert.deepEqual((await q.next('restore')).msg, { type: 'restore' });
    q.send(state([entry(1), entry(2)]));
    await eventually(async () => assert.equal(await visible(page, '#rb'), false));
    await context.close();
  });

  test('the countdown ticks each second and ends in "удаление…"', async () => {
    const { context, page, q } = await setup({ clock: T0 });
    await q.open(page, { snapshot: state([entry(1, { status: 'pending_removal', pendingBy: [2], pendingAt: T0 - 10500 })]) });
    const cd = '[data-pa]';
    await expectText(page, cd, '50с');
    await page.clock.runFor(1000);
    await expectText(page, cd, '49с');
    // A redraw after the 60 seconds shows 0с; the next tick replaces it.
    q.send(state([entry(1, { status: 'pending_removal', pendingBy: [2], pendingAt: T0 - 62000 })]));
    await expectText(page, cd, '0с');
    await page.clock.runFor(1000);
    await expectText(page, cd, 'удаление…');
    // A browser clock behind the server's does not count above 60.
    q.send(state([entry(1, { status: 'pending_removal', pendingBy: [2], pendingAt: T0 + 5000 })]));
    await expectText(page, cd, '60с');
    await context.close();
  });

  test('"already_voting" shows a notice for 3 seconds; a second one restarts it', async () => {
    const { context, page, q } = await setup({ clock: T0 });
    await q.open(page, { snapshot: state([entry(1)]) });
    const shown = () => page.locator('#toast').evaluate((t) => t.classList.contains('show'));
    q.send({ type: 'error', reason: 'already_voting', onNumber: 3 });
    await expectText(page, '#toast', 'Вы уже голосуете за удаление №3');
    assert.equal(await shown(), true);
    await page.clock.runFor(2000);
    q.send({ type: 'error', reason: 'already_voting', onNumber: 5 });
    await expectText(page, '#toast', 'Вы уже голосуете за удаление №5');
    await page.clock.runFor(2000);
    assert.equal(await shown(), true, 'still shown 2 s after the second notice');
    await page.clock.runFor(1100);
    assert.equal(await shown(), false);
    await context.close();
  });
});

describe('connection', () => {
  test('a lost connection shows the bar, retries after 2 s and announces the token again', async () => {
    const { context, page, q } = await setup({ clock: Date.now() });
    await q.open(page, { snapshot: state([entry(1)]) });
    q.send({ type: 'joined', yourToken: 'e'.repeat(32), yourEntryId: entry(2).id });
    q.send(state([entry(1), entry(2)]));
    await eventually(async () => assert.equal(await page.locator('.card.mine').count(), 1));

    const before = q.received.length;
    await q.socket.close();
    await eventually(async () => assert.equal(await visible(page, '#disc'), true));
    assert.equal(await text(page, '#disc'), 'Переподключение…');
    // While down, actions are dropped without a notice.
    await page.locator('.card').first().locator('button').click();
    await page.clock.runFor(1900);
    assert.equal(q.sockets.length, 1, 'no new attempt before 2 s');
    await page.clock.runFor(200);
    const { msg } = await q.next('init', before);
    assert.deepEqual(msg, { type: 'init', token: 'e'.repeat(32) });
    assert.equal(q.received.slice(before).some((m) => m.type === 'mark_done'), false);
    await eventually(async () => assert.equal(await visible(page, '#disc'), false));
    // The last list stays until the fresh greeting redraws it.
    assert.equal(await page.locator('.card').count(), 2);
    await context.close();
  });
});

describe('layout', () => {
  test('the first snapshot, arriving after the first paint, moves nothing on the screen', async () => {
    for (const entries of [[], [1, 2, 3, 4, 5].map((n) => entry(n))]) {
      const { context, page, q } = await setup();
      await page.goto(q.url);
      await q.next('init');
      await page.waitForTimeout(300);
      q.send({ type: 'hello', yourEntryId: null });
      q.send(state(entries, { name: 'Кабинет 428' }));
      await eventually(async () => assert.equal(await page.locator('#ql .card').count(), entries.length));
      const cls = await page.evaluate(() => new Promise((resolve) => {
        let sum = 0;
        new PerformanceObserver((l) => { for (const e of l.getEntries()) if (!e.hadRecentInput) sum += e.value; })
          .observe({ type: 'layout-shift', buffered: true });
        setTimeout(() => resolve(sum), 300);
      }));
      assert.ok(cls < 0.1, `CLS ${cls} with ${entries.length} entries`);
      assert.equal(await page.locator('footer').isVisible(), true);
      await context.close();
    }
  });

  for (const [label, device] of [['phone', PHONE], ['desktop', DESKTOP]]) {
    test(`nothing overflows the window on ${label}`, async () => {
      const { context, page, q } = await setup({ device });
      const long = 'Очень-очень длинное имя участника, которое не помещается в строку';
      await q.open(page, {
        entryId: entry(2).id,
        snapshot: state([
          entry(1, { name: long }), entry(2, { name: long }), entry(3, { pendingBy: [1] }),
          entry(4, { status: 'pending_removal', pendingBy: [1, 3], pendingAt: Date.now() }),
        ], { name: 'Кабинет 428 — приём документов и выдача справок', avgDuration: 300 }),
      });
      await eventually(async () => assert.equal(await page.locator('.card').count(), 4));
      const width = device.viewport.width;
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), width);
      // Buttons are large enough to tap.
      const heights = await page.locator('button:visible').evaluateAll((bs) => bs.map((b) => b.getBoundingClientRect().height));
      assert.ok(heights.length > 0 && heights.every((h) => h >= 40), `button heights ${heights}`);
      const col = await page.locator('main').evaluate((m) => m.getBoundingClientRect().width);
      assert.ok(col <= 520 + 0.5, `column ${col}`);
      await page.screenshot({ path: path.join(artifactsDir(), `queue_layout_${label}.png`), fullPage: true });

      // A visitor with the join form open.
      q.send({ type: 'hello', yourEntryId: null });
      await page.locator('#jb').click();
      await page.fill('#ni', long);
      q.send({ type: 'error', reason: 'already_voting', onNumber: 3 });
      await eventually(async () => assert.equal(await page.locator('#toast').textContent(), 'Вы уже голосуете за удаление №3'));
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), width);
      await page.screenshot({ path: path.join(artifactsDir(), `queue_join_${label}.png`), fullPage: false });
      await context.close();
    });
  }
});
