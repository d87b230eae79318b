// The queue page as a participant with the phone in a pocket meets it: the pinned own status, the
// alerts, the removal and restart notices, the estimate from the pace of the head, a connection that
// goes silent, actions while offline, focus across redraws, sharing and the room display. Several
// participants each get their own browser profile and fake server.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { axeViolations } from '../lib/axe.js';
import { DESKTOP, PHONE, artifactsDir, eventually, launch } from '../lib/browser.js';
import { FakeQueue, ORIGIN, entry, state } from '../lib/fake_queue.js';
import { startPageServer } from '../lib/page_server.js';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// Records what the alerts do instead of doing it: vibration patterns, tones and system
// notifications, in order. `document.hidden` follows window.__hidden.
function stubAlerts() {
  window.__calls = [];
  const rec = (...c) => window.__calls.push(c.join(' '));
  navigator.vibrate = (p) => (rec('vibrate', JSON.stringify(p)), true);
  // The browser remembers a permission given, across reloads.
  class FakeNotification {
    static permission = localStorage.getItem('__permission') || 'default';
    static requestPermission() {
      rec('permission');
      FakeNotification.permission = 'granted';
      localStorage.setItem('__permission', 'granted');
      return Promise.resolve('granted');
    }
    constructor(title, opts) { rec('notification', opts.body); }
  }
  window.Notification = FakeNotification;
  class FakeAudio {
    constructor() { this.currentTime = 0; this.state = 'running'; this.destination = {}; }
    createOscillator() {
      return { frequency: {}, connect() {}, stop() {}, start() { rec('tone', this.frequency.value); } };
    }
    createGain() { return { gain: { setValueAtTime() {}, exponentialRampToValueAtTime() {} }, connect() {} }; }
    resume() {}
  }
  window.AudioContext = FakeAudio;
  Object.defineProperty(Document.prototype, 'hidden', { configurable: true, get: () => Boolean(window.__hidden) });
  Object.defineProperty(Document.prototype, 'visibilityState', {
    configurable: true, get: () => (window.__hidden ? 'hidden' : 'visible') });
}

async function person({ device = PHONE, timing } = {}) {
  const context = await browser.newContext({ ...device, locale: 'ru-RU', timezoneId: 'Europe/Moscow' });
  await context.addInitScript(stubAlerts);
  if (timing) await context.addInitScript((t) => { window.qsTiming = t; }, timing);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const q = await new FakeQueue(context).install();
  return { context, page, q, errors };
}

async function done(...people) {
  for (const p of people) {
    assert.deepEqual(p.errors, []);
    await p.context.close();
  }
}

const text = (page, sel) => page.locator(sel).first().textContent();
const visible = (page, sel) => page.locator(sel).first().isVisible();
const calls = (page) => page.evaluate(() => window.__calls);
const shot = (page, name) => page.screenshot({ path: path.join(artifactsDir(), `${name}.png`), fullPage: true });
const token = (page) => page.evaluate(() => localStorage.getItem('qt:abcd1234'));

async function expectText(page, sel, want) {
  await eventually(async () => assert.equal(await text(page, sel), want, sel));
}

const GENTLE = ['vibrate [200]', 'tone 660'];
const URGENT = ['vibrate [400,150,400,150,400]', 'tone 880', 'tone 880', 'tone 880'];
const pendingAt = () => Date.now() - 5000;

describe('own status', () => {
  test('each participant sees their number, place and estimate pinned above the list', async () => {
    const line = [1, 2, 3, 4, 6, 7].map((n) => entry(n));
    const snap = state(line, { avgInterval: 40 });
    // place index, what the card says
    const cases = [
      { n: 1, place: 'вы первый — подходите', wait: '' },
      { n: 2, place: 'перед вами 1 человек', wait: 'ожидание ~40 с' },
      { n: 3, place: 'перед вами 2 человека', wait: 'ожидание ~80 с' },
      { n: 7, place: 'перед вами 5 человек', wait: 'ожидание ~3 мин' },
    ];
    const people = [];
    for (const c of cases) {
      const p = await person();
      await p.q.open(p.page, { entryId: entry(c.n).id, snapshot: snap });
      people.push({ ...p, c });
    }
    for (const { page, c } of people) {
      await expectText(page, '#me-num', `№${c.n}`);
      assert.equal(await text(page, '#me-place'), c.place, `№${c.n}`);
      assert.equal(await text(page, '#me-wait'), c.wait, `№${c.n}`);
      assert.equal(await visible(page, '#js'), false);
    }
    // A visitor has no card.
    const visitor = await person();
    await visitor.q.open(visitor.page, { snapshot: snap });
    await expectText(visitor.page, '#jh', 'В очереди: 6 человек');
    assert.equal(await visible(visitor.page, '#me'), false);
    await done(...people, visitor);
  });

  test('a tap on the card brings the own entry into view', async () => {
    const p = await person();
    const line = Array.from({ length: 14 }, (_, i) => entry(i + 1));
    await p.q.open(p.page, { entryId: entry(13).id, snapshot: state(line) });
    await expectText(p.page, '#me-place', 'перед вами 12 человек');
    const inView = () => p.page.locator('.card.mine').evaluate((el) => {
      const r = el.getBoundingClientRect();
      return r.top >= 0 && r.bottom <= innerHeight;
    });
    assert.equal(await inView(), false);
    await p.page.click('#me');
    await eventually(async () => assert.equal(await inView(), true));
    await done(p);
  });

  test('while the own entry is pending the seconds left are the largest text, beside the restore', async () => {
    const p = await person();
    const other = await person({ device: DESKTOP });
    const snap = state([entry(1, { status: 'pending_removal', pendingBy: [2], pendingAt: pendingAt() }), entry(2)]);
    await p.q.open(p.page, { entryId: entry(1).id, snapshot: snap });
    await other.q.open(other.page, { entryId: entry(2).id, snapshot: snap });
    await expectText(p.page, '#me-place', 'вас отметили ушедшим');
    assert.match(await text(p.page, '#me-left'), /^5\dс$/);
    const size = (sel) => p.page.locator(sel).first().evaluate((el) => parseFloat(getComputedStyle(el).fontSize));
    for (const sel of ['#rb-txt', '#me-num', '.card .nm', '#qn']) {
      assert.ok((await size('#me-left')) > 1.5 * (await size(sel)), sel);
    }
    await p.page.locator('#rb').getByRole('button', { name: 'Вернуть моё место' }).click();
    assert.equal((await p.q.next('restore')).msg.type, 'restore');
    // The other participant sees no countdown of their own.
    assert.equal(await visible(other.page, '#rb'), false);
    await expectText(other.page, '#me-place', 'перед вами 1 человек');
    await done(p, other);
  });
});

describe('alerts', () => {
  test('after the opt-in each event alerts once, across redraws and a reload; without it nothing sounds', async () => {
    const me = await person();
    const quiet = await person();
    const line = (...es) => state(es);
    const T1 = pendingAt();
    await me.q.open(me.page, { entryId: entry(3).id, snapshot: line(entry(1), entry(2), entry(3)) });
    await quiet.q.open(quiet.page, { entryId: entry(2).id, snapshot: line(entry(1), entry(2), entry(3)) });

    await me.page.getByText('Предупредить, когда подойдёт очередь').click();
    assert.equal(await me.page.isChecked('#al-on'), true);
    assert.deepEqual(await calls(me.page), ['permission']);

    const steps = [
      { snap: line(entry(2), entry(3)), want: GENTLE },                  // one ahead
      { snap: line(entry(2), entry(3), entry(4)), want: [] },            // same place, redrawn
      { snap: line(entry(3), entry(4)), want: GENTLE },                  // first
      { snap: line(entry(3, { status: 'pending_removal', pendingBy: [4], pendingAt: T1 }), entry(4)), want: URGENT },
      { snap: line(entry(3, { status: 'pending_removal', pendingBy: [4], pendingAt: T1 }), entry(4), entry(5)), want: [] },
      { snap: line(entry(3), entry(4)), want: [] },                      // restored: still first
    ];
    let seen = 1;
    for (const [i, s] of steps.entries()) {
      me.q.send(s.snap);
      quiet.q.send(s.snap);
      await eventually(async () => assert.deepEqual((await calls(me.page)).slice(seen), s.want, `step ${i}`));
      // Give a wrongly repeated alert the time to show before the next step.
      await me.page.waitForTimeout(100);
      assert.deepEqual((await calls(me.page)).slice(seen), s.want, `step ${i}`);
      seen += s.want.length;
    }

    // A reload meets the same events again and stays silent; the choice is remembered.
    await me.q.open(me.page, { entryId: entry(3).id, snapshot: line(entry(3), entry(4)) });
    await expectText(me.page, '#me-place', 'вы первый — подходите');
    assert.equal(await me.page.isChecked('#al-on'), true);
    await me.page.waitForTimeout(200);
    assert.deepEqual(await calls(me.page), []);

    // Marked again while the page is hidden: a new grace period, so a new urgent alert and a
    // system notification.
    await me.page.evaluate(() => { window.__hidden = true; });
    me.q.send(line(entry(3, { status: 'pending_removal', pendingBy: [4], pendingAt: T1 + 70000 }), entry(4)));
    await eventually(async () => assert.deepEqual(await calls(me.page),
      [...URGENT, 'notification Вас отметили ушедшим — верните место']));

    assert.deepEqual(await calls(quiet.page), []);
    await done(me, quiet);
  });
});

describe('removal and restart notices', () => {
  test('an entry removed by others leaves a notice until dismissed, with a rejoin under the same name', async () => {
    const anna = await person();
    const boris = await person();
    const both = state([entry(1, { name: 'Аня' }), entry(2, { name: 'Борис' })]);
    await anna.q.open(anna.page, { entryId: entry(1).id, snapshot: both });
    await boris.q.open(boris.page, { entryId: entry(2).id, snapshot: both });
    await expectText(anna.page, '#me-place', 'вы первый — подходите');

    const onlyBoris = state([entry(2, { name: 'Борис' })]);
    anna.q.send(onlyBoris);
    boris.q.send(onlyBoris);
    await expectText(anna.page, '#nt-txt', 'Вас удалили из очереди');
    await expectText(anna.page, '#live', 'Вас удалили из очереди');
    assert.equal(await token(anna.page), null);
    await shot(anna.page, 'removed_phone');
    // Later snapshots leave it standing; Борис, still in line, sees none.
    anna.q.send(state([entry(2, { name: 'Борис' }), entry(3)]));
    await expectText(anna.page, '#jh', 'В очереди: 2 человека');
    assert.equal(await visible(anna.page, '#nt'), true);
    assert.equal(await visible(boris.page, '#nt'), false);

    await anna.page.click('#nt-rejoin');
    assert.deepEqual((await anna.q.next('join')).msg, { type: 'join', name: 'Аня' });
    assert.equal(await visible(anna.page, '#nt'), false);

    // Dismissing is the other way out.
    boris.q.send(state([]));
    await expectText(boris.page, '#nt-txt', 'Вас удалили из очереди');
    await boris.page.click('#nt-close');
    assert.equal(await visible(boris.page, '#nt'), false);
    await done(anna, boris);
  });

  test('a stored token the server no longer knows is told once as a restart, with the same rejoin', async () => {
    const p = await person();
    await p.page.goto(p.q.url);
    await p.page.evaluate(() => {
      localStorage.setItem('qt:abcd1234', 'ab'.repeat(16));
      localStorage.setItem('qn:abcd1234', 'Вера');
    });
    const init = await p.q.open(p.page, { snapshot: state([entry(5)]) });
    assert.equal(init.token, 'ab'.repeat(16));
    await expectText(p.page, '#nt-txt', 'Очередь перезапущена — вашего номера в ней больше нет');
    // The token stays until the next join replaces it.
    assert.equal(await token(p.page), 'ab'.repeat(16));
    await shot(p.page, 'restarted_phone');
    await p.page.setViewportSize(DESKTOP.viewport);
    await shot(p.page, 'restarted_desktop');

    // A reload with the same stale token does not repeat the notice.
    await p.q.open(p.page, { snapshot: state([entry(5)]) });
    await expectText(p.page, '#jh', 'В очереди: 1 человек');
    assert.equal(await visible(p.page, '#nt'), false);

    // After a later server restart it would: shown again for a new token. Rejoin here.
    await p.page.evaluate(() => localStorage.setItem('qt:abcd1234', 'cd'.repeat(16)));
    await p.q.open(p.page, { snapshot: state([entry(5)]) });
    await p.page.click('#nt-rejoin');
    assert.deepEqual((await p.q.next('join')).msg, { type: 'join', name: 'Вера' });
    await done(p);
  });
});

describe('wait estimate', () => {
  test('places multiply the interval between departures, falling back to the stay length', async () => {
    const LATER = 'время ожидания появится после 3 ушедших';
    const line = [1, 2, 3, 4, 5].map((n) => entry(n));
    const cases = [
      { name: 'interval known', opts: { avgInterval: 3, avgDuration: 12.4 }, want: ['первый', 'ожид. ~3 с', 'ожид. ~6 с', 'ожид. ~9 с', 'ожид. ~12 с'], own: 'ожидание ~9 с' },
      { name: 'interval in minutes', opts: { avgInterval: 150, avgDuration: 900 }, want: ['первый', 'ожид. ~3 мин', 'ожид. ~5 мин', 'ожид. ~8 мин', 'ожид. ~10 мин'], own: 'ожидание ~8 мин' },
      { name: 'interval null', opts: { avgInterval: null, avgDuration: 10 }, want: ['первый', 'ожид. ~10 с', 'ожид. ~20 с', 'ожид. ~30 с', 'ожид. ~40 с'], own: LATER },
      { name: 'interval missing', opts: { avgDuration: 10 }, want: ['первый', 'ожид. ~10 с', 'ожид. ~20 с', 'ожид. ~30 с', 'ожид. ~40 с'], own: LATER },
      { name: 'nothing known', opts: {}, want: ['первый', 'ожид. ?', 'ожид. ?', 'ожид. ?', 'ожид. ?'], own: LATER },
    ];
    const p = await person();
    const q2 = await person({ device: DESKTOP });
    await p.q.open(p.page, { entryId: entry(4).id, snapshot: state(line) });
    await q2.q.open(q2.page, { snapshot: state(line) });
    for (const c of cases) {
      for (const x of [p, q2]) {
        x.q.send(state(line, c.opts));
        await eventually(async () => assert.deepEqual(await x.page.locator('#ql .wait').allTextContents(), c.want, c.name));
      }
      // The status card counts on the pace of the head alone, and says so while it is unknown.
      assert.equal(await text(p.page, '#me-wait'), c.own, c.name);
    }
    await done(p, q2);
  });
});

describe('connection health', () => {
  test('a link that stops answering shows the bar and is replaced; online and waking reconnect at once', async () => {
    // Pings often, but a generous deadline, so that a slow machine does not drop a healthy link.
    const timing = { pingMs: 500, answerMs: 1500 };
    const a = await person({ timing });
    const b = await person({ timing, device: DESKTOP });
    for (const x of [a, b]) {
      x.q.greeter = () => ({ entryId: entry(1).id, snapshot: state([entry(1)]) });
      await x.page.goto(x.q.url);
      await expectText(x.page, '#me-place', 'вы первый — подходите');
    }
    // Pings go out while all is well, each carrying the token, and the bar stays hidden.
    await eventually(async () => assert.ok(a.q.sent('init').length >= 3));
    assert.ok(a.q.sent('init').every((m) => m.token === a.q.sent('init')[0].token));
    assert.equal(await visible(a.page, '#disc'), false);
    assert.equal(a.q.sockets.length, 1);

    // The link swallows everything: the bar shows and new sockets are tried, without any close.
    a.q.swallow = true;
    await eventually(async () => assert.equal(await visible(a.page, '#disc'), true), { timeout: 8000 });
    await shot(a.page, 'silent_link_phone');
    await eventually(async () => assert.ok(a.q.sockets.length >= 2), { timeout: 8000 });
    a.q.swallow = false;
    await eventually(async () => assert.equal(await visible(a.page, '#disc'), false), { timeout: 8000 });
    assert.equal(await visible(b.page, '#disc'), false);

    // The browser's "online" and a page waking from hidden open a new socket without a 2 s wait.
    for (const wake of [
      () => dispatchEvent(new Event('online')),
      () => { window.__hidden = true; document.dispatchEvent(new Event('visibilitychange'));
              window.__hidden = false; document.dispatchEvent(new Event('visibilitychange')); },
    ]) {
      const before = b.q.sockets.length;
      const t0 = Date.now();
      await b.page.evaluate(wake);
      await eventually(async () => assert.equal(b.q.sockets.length, before + 1));
      assert.ok(Date.now() - t0 < 1900, `reconnected after ${Date.now() - t0} ms`);
      // A replacement made at once does not flash the red bar.
      assert.equal(await visible(b.page, '#disc'), false);
      await expectText(b.page, '#me-place', 'вы первый — подходите');
    }
    await done(a, b);
  });

  test('a hidden page sends no pings', async () => {
    const p = await person({ timing: { pingMs: 200, answerMs: 200 } });
    p.q.greeter = () => ({ snapshot: state([]) });
    await p.page.addInitScript(() => { window.__hidden = true; });
    await p.page.goto(p.q.url);
    await p.q.next('init');
    await p.page.waitForTimeout(800);
    assert.equal(p.q.sent('init').length, 1);
    await done(p);
  });
});

describe('actions while the connection is down', () => {
  // Closes the fake's socket and waits for the page to show the bar; the page retries in 2 s,
  // which the fake answers only once the test sets a greeter.
  async function drop(x) {
    x.q.socket.close();
    await eventually(async () => assert.equal(await visible(x.page, '#disc'), true));
  }

  test('a confirmed leave is kept and sent after the next greeting confirms the entry', async () => {
    const p = await person();
    const snap = state([entry(1), entry(2)]);
    const tk = 'ef'.repeat(16);
    await p.page.goto(p.q.url);
    await p.page.evaluate((t) => localStorage.setItem('qt:abcd1234', t), tk);
    await p.q.open(p.page, { entryId: entry(2).id, snapshot: snap });
    await expectText(p.page, '#me-place', 'перед вами 1 человек');
    await drop(p);
    await p.page.locator('.card.mine').getByRole('button', { name: 'Ухожу' }).click();
    await p.page.locator('.confirm').getByRole('button', { name: 'Ухожу' }).click();
    await expectText(p.page, '#toast', 'Нет связи — вы выйдете из очереди, как только связь вернётся');
    assert.equal(await visible(p.page, '#js'), true);
    assert.equal(await p.page.locator('.card.mine').count(), 0);
    assert.equal(await visible(p.page, '#me'), false);
    assert.equal(p.q.sent('done').length, 0);

    // The server still knows the token: hello names the entry and the page leaves; the token goes
    // once a snapshot without the entry arrives.
    assert.equal(await token(p.page), tk);
    assert.equal(await text(p.page, '#lv'), 'Выходим из очереди…');
    p.q.greeter = (init) => ({ entryId: init.token === tk ? entry(2).id : null, snapshot: snap });
    const { index } = await p.q.next('done');
    const inits = p.q.sent('init');
    assert.equal(inits[inits.length - 1].token, tk);
    assert.equal(p.q.received[index - 1].type, 'init');
    assert.equal(await token(p.page), tk);
    p.q.send(state([entry(1)]));
    await eventually(async () => assert.equal(await token(p.page), null));
    await expectText(p.page, '#lv', 'Вы вышли из очереди');
    await done(p);
  });

  test('every other action says it was not sent; the join form stays open with the name', async () => {
    const voter = await person();
    const visitor = await person();
    const snap = state([entry(1), entry(2), entry(3, { pendingBy: [] })]);
    await voter.q.open(voter.page, { entryId: entry(2).id, snapshot: snap });
    await visitor.q.open(visitor.page, { snapshot: snap });
    await drop(voter);
    await drop(visitor);
    const NOT_SENT = 'Нет связи — попробуйте ещё раз';
    const actions = [
      { name: 'vote', run: () => voter.page.locator('#ql .card').nth(2).getByRole('button').click() },
      { name: 'mark', run: async () => {
        await voter.page.getByRole('button', { name: 'Отметить ушедшим' }).click();
        await voter.page.locator('.confirm').getByRole('button', { name: 'Отметить' }).click();
      } },
    ];
    for (const a of actions) {
      await voter.page.evaluate(() => { document.getElementById('toast').textContent = ''; });
      await a.run();
      await expectText(voter.page, '#toast', NOT_SENT);
    }
    await visitor.page.click('#jb');
    await visitor.page.fill('#ni', 'Гоша');
    await visitor.page.getByRole('button', { name: 'Встать', exact: true }).click();
    await expectText(visitor.page, '#toast', NOT_SENT);
    assert.equal(await visible(visitor.page, '#jf'), true);
    assert.equal(await visitor.page.inputValue('#ni'), 'Гоша');
    await shot(visitor.page, 'offline_join_phone');
    for (const x of [voter, visitor]) {
      assert.deepEqual(x.q.received.filter((m) => m.type !== 'init'), []);
    }
    await done(voter, visitor);
  });
});

describe('focus and live region', () => {
  test('the focused control keeps the focus when a snapshot redraws the list', async () => {
    const p = await person({ device: DESKTOP });
    const line = [entry(1), entry(2), entry(3), entry(4, { pendingBy: [3] })];
    await p.q.open(p.page, { entryId: entry(2).id, snapshot: state(line) });
    const focused = () => p.page.evaluate(() => {
      const el = document.activeElement;
      return `${el.closest('[data-id]')?.getAttribute('data-id')} ${el.textContent}`;
    });
    const cases = [
      { name: 'vote', sel: '[data-id="0000000000000004"] button', want: `${entry(4).id} Голосовать за удаление (2/2)` },
      { name: 'own leave', sel: '.card.mine button', want: `${entry(2).id} Ухожу` },
    ];
    for (const c of cases) {
      await p.page.focus(c.sel);
      // A newcomer and a second vote: the list is rebuilt, the card moves nowhere but its label changes.
      p.q.send(state([...line.slice(0, 3), entry(4, { pendingBy: [3, 1] }), entry(5)]));
      await eventually(async () => assert.equal(await p.page.locator('#ql .card').count(), 5));
      assert.equal(await focused(), c.want.replace(' (2/2)', ' (2/3)'), c.name);
      p.q.send(state(line));
      await eventually(async () => assert.equal(await p.page.locator('#ql .card').count(), 4));
    }
    await done(p);
  });

  test('the live region tells the place when it changes and the notices', async () => {
    const p = await person();
    await p.q.open(p.page, { entryId: entry(3).id, snapshot: state([entry(1), entry(2), entry(3)]) });
    await expectText(p.page, '#live', 'Ваш номер 3, перед вами 2 человека');
    p.q.send(state([entry(2), entry(3)]));
    await expectText(p.page, '#live', 'Ваш номер 3, перед вами 1 человек');
    p.q.send(state([entry(2), entry(3, { status: 'pending_removal', pendingBy: [2, 4], pendingAt: pendingAt() }), entry(4)]));
    await expectText(p.page, '#live', 'Вас отметили ушедшим — верните место в течение минуты');
    p.q.send(state([entry(2), entry(3), entry(4)]));
    await expectText(p.page, '#live', 'Место возвращено. Ваш номер 3, перед вами 1 человек');
    p.q.send({ type: 'error', reason: 'queue_full' });
    await expectText(p.page, '#live', 'Очередь заполнена');
    for (const [sel, role] of [['#live', null], ['#disc', 'status'], ['#toast', 'status'], ['#rb', 'alert'], ['#nt', 'status']]) {
      if (role) assert.equal(await p.page.getAttribute(sel, 'role'), role, sel);
    }
    assert.equal(await p.page.getAttribute('#live', 'aria-live'), 'polite');
    await done(p);
  });

  test('refusals of the server stay beside the join form until the person acts', async () => {
    // No pings: the clock runs past the ping time, and the fake answers none.
    const p = await person({ timing: { pingMs: 1e9 } });
    await p.page.clock.install();
    await p.q.open(p.page, { snapshot: state([entry(1)]) });
    const cases = [
      ['too_many_joins', 'Слишком много действий — подождите минуту'],
      ['too_many_entries', 'С этой сети уже слишком много номеров'],
      ['queue_full', 'Очередь заполнена'],
      ['too_many_pending', 'С вашей сети уже отмечено слишком много людей — подождите, пока они вернутся или уйдут'],
      ['recently_restored', 'Этот человек недавно вернул своё место — отметить его снова пока нельзя'],
    ];
    for (const [reason, want] of cases) {
      if (await visible(p.page, '#jb')) await p.page.click('#jb');
      await p.page.fill('#ni', 'Аня');
      await p.page.press('#ni', 'Enter');
      await p.q.next('join', p.q.received.length - 1);
      p.q.send({ reason, type: 'error' });
      await expectText(p.page, '#er-txt', want);
      await expectText(p.page, '#live', want);
      // Not a notice that goes by itself: still there long after, right under the join section.
      await p.page.clock.runFor(10000);
      assert.equal(await visible(p.page, '#er'), true, reason);
      assert.equal(await p.page.locator('#toast').evaluate((t) => t.classList.contains('show')), false);
      assert.equal(await p.page.evaluate(() => document.getElementById('js').nextElementSibling.id), 'er');
      // The next thing the person does answers it.
      await p.page.click('#jb');
      assert.equal(await visible(p.page, '#er'), false, reason);
    }
    // A refusal of a mark, in line: shown at the same place, closed by "Понятно".
    p.q.send({ type: 'hello', yourEntryId: entry(2).id });
    p.q.send(state([entry(1), entry(2)]));
    await eventually(async () => assert.equal(await visible(p.page, '#js'), false));
    p.q.send({ reason: 'too_many_pending', type: 'error' });
    await expectText(p.page, '#er-txt', cases[3][1]);
    assert.equal(await visible(p.page, '#er'), true);
    await p.page.getByRole('button', { name: 'Понятно' }).click();
    assert.equal(await visible(p.page, '#er'), false);
    await done(p);
  });
});

describe('sharing and the room display', () => {
  test('sharing uses the share sheet where there is one, otherwise copies with a notice', async () => {
    const withShare = await person();
    const withoutShare = await person({ device: DESKTOP });
    await withShare.page.addInitScript(() => {
      navigator.share = (d) => { window.__shared = d; return Promise.resolve(); };
    });
    await withoutShare.page.addInitScript(() => {
      Object.defineProperty(navigator, 'share', { value: undefined });
      Object.defineProperty(navigator, 'clipboard', { value: { writeText: (t) => { window.__copied = t; return Promise.resolve(); } } });
    });
    for (const x of [withShare, withoutShare]) await x.q.open(x.page, { snapshot: state([entry(1)]) });
    await withShare.page.click('#sh');
    assert.deepEqual(await withShare.page.evaluate(() => window.__shared), { title: 'Кабинет 428', url: `${ORIGIN}/q/abcd1234` });
    await withoutShare.page.click('#sh');
    await expectText(withoutShare.page, '#toast', 'Ссылка скопирована');
    assert.equal(await withoutShare.page.evaluate(() => window.__copied), `${ORIGIN}/q/abcd1234`);
    await done(withShare, withoutShare);
  });

  test('the board shows the head and the next numbers live, with no token and no buttons', async () => {
    const p = await person({ device: DESKTOP });
    const phone = await person();
    await p.page.goto(p.q.url);
    await p.page.evaluate(() => localStorage.setItem('qt:abcd1234', 'ab'.repeat(16)));
    // The queue page links to it in small print.
    assert.equal(await p.page.getAttribute('#bl', 'href'), '?board');
    const from = p.q.received.length;
    await p.page.goto(`${p.q.url}?board`);
    const { msg } = await p.q.next('init', from);
    assert.equal(msg.token, '');
    p.q.send({ type: 'hello', yourEntryId: null });
    p.q.send(state([entry(4), entry(5), entry(6), entry(7), entry(8), entry(9), entry(10)]));
    await expectText(p.page, '#bd-now', '№4');
    assert.equal(await text(p.page, '#bd-next'), '5 6 7');
    assert.equal(await text(p.page, '#bd-name'), 'Кабинет 428');
    assert.equal(await p.page.getAttribute('#bd-qr', 'src'), '/q/abcd1234/qr.png');
    assert.equal(await p.page.locator('button:visible').count(), 0);
    const size = await p.page.locator('#bd-now').evaluate((el) => parseFloat(getComputedStyle(el).fontSize));
    assert.ok(size >= 100, `head number at ${size}px`);
    await shot(p.page, 'board_desktop');

    p.q.send(state([entry(5), entry(6)]));
    await expectText(p.page, '#bd-now', '№5');
    assert.equal(await text(p.page, '#bd-next'), '6');
    p.q.send(state([]));
    await expectText(p.page, '#bd-now', '—');
    assert.equal(await p.page.evaluate(() => localStorage.getItem('qt:abcd1234')), 'ab'.repeat(16));

    await phone.page.goto(`${phone.q.url}?board`);
    await phone.q.next('init');
    phone.q.send({ type: 'hello', yourEntryId: null });
    phone.q.send(state([entry(1), entry(2)]));
    await expectText(phone.page, '#bd-now', '№1');
    await shot(phone.page, 'board_phone');
    await done(p, phone);
  });
});

describe('accessibility of every state', () => {
  const now = Date.now();
  const states = [
    { name: 'visitor', entryId: null, snap: state([entry(1), entry(2, { pendingBy: [1] })], { avgInterval: 30 }) },
    { name: 'participant', entryId: entry(2).id, snap: state([entry(1), entry(2), entry(3, { pendingBy: [1] })], { avgInterval: 30 }) },
    { name: 'pending', entryId: entry(1).id, snap: state([entry(1, { status: 'pending_removal', pendingBy: [2], pendingAt: now }), entry(2)]) },
    { name: 'removed', entryId: entry(1).id, snap: state([entry(1)]), then: state([entry(2)]) },
    { name: 'empty', entryId: null, snap: state([]) },
    // The newer states: a refusal on the screen, a leave on its way, the calm restart bar.
    { name: 'refused', entryId: null, snap: state([entry(1)]), act: (p) => p.q.send({ type: 'error', reason: 'too_many_pending' }), shows: '#er' },
    { name: 'leaving', entryId: entry(1).id, snap: state([entry(1)]), act: async (p) => {
      await p.page.locator('.card.mine').getByRole('button', { name: 'Ухожу' }).click();
      await p.page.locator('.confirm').getByRole('button', { name: 'Ухожу' }).click();
    }, shows: '#lv' },
    { name: 'restarting', entryId: entry(1).id, snap: state([entry(1), entry(2)], { avgInterval: 20 }), act: (p) => p.q.restart(), shows: '#disc' },
  ];
  for (const device of [PHONE, DESKTOP]) {
    const dev = device === PHONE ? 'phone' : 'desktop';
    test(`queue page states on ${dev}: no serious violation, 44-px targets`, async () => {
      const p = await person({ device });
      for (const s of states) {
        await p.q.open(p.page, { entryId: s.entryId, snapshot: s.snap });
        await eventually(async () => assert.equal(await p.page.locator('#ql .card').count(), s.snap.entries.length));
        if (s.then) {
          p.q.send(s.then);
          await eventually(async () => assert.equal(await visible(p.page, '#nt'), true));
        }
        if (s.name === 'participant') {
          await p.page.locator('.card.mine').getByRole('button', { name: 'Ухожу' }).click();
        }
        if (s.act) {
          await s.act(p);
          await eventually(async () => assert.equal(await visible(p.page, s.shows), true));
        }
        assert.deepEqual(await axeViolations(p.page), [], s.name);
        // The newer controls are large enough to hit with a thumb.
        for (const sel of ['#sh', '#al', '#al-n', '#me', '#nt-rejoin', '#nt-close', '#me-left + button', '#bl', '#pl', '#er-ok']) {
          const box = await p.page.locator(sel).first().boundingBox();
          if (box) assert.ok(box.height >= 44 && box.width >= 44, `${s.name} ${sel} ${box.width}x${box.height}`);
        }
        await shot(p.page, `state_${s.name}_${dev}`);
      }
      const from = p.q.received.length;
      await p.page.goto(`${p.q.url}?board`);
      await p.q.next('init', from);
      p.q.send({ type: 'hello', yourEntryId: null });
      p.q.send(state([entry(1), entry(2), entry(3)]));
      await expectText(p.page, '#bd-now', '№1');
      assert.deepEqual(await axeViolations(p.page), [], 'board');
      for (const pg of ['/', '/help.html']) {
        await p.page.goto(`${ORIGIN}${pg}`);
        assert.deepEqual(await axeViolations(p.page), [], pg);
        await shot(p.page, `page${pg.replace(/\W/g, '_')}_${dev}`);
      }
      await done(p);
    });
  }

  test('the pages have landmarks and an inline icon, and the QR caption is legible', async () => {
    const p = await person();
    await p.q.open(p.page, { snapshot: state([]) });
    const requested = [];
    p.page.on('request', (r) => requested.push(new URL(r.url()).pathname));
    for (const pg of ['/q/abcd1234', '/', '/help.html']) {
      await p.page.goto(`${ORIGIN}${pg}`);
      assert.match(await p.page.getAttribute('link[rel="icon"]', 'href'), /^data:image\/svg\+xml,/, pg);
      for (const lm of ['header', 'main']) assert.equal(await p.page.locator(lm).count(), 1, `${pg} ${lm}`);
    }
    assert.ok(!requested.includes('/favicon.ico'), requested.join(' '));
    await p.page.goto(p.q.url);
    const ratio = await p.page.locator('#qr-lbl').evaluate((el) => {
      const lum = (c) => {
        const [r, g, b] = c.match(/\d+/g).slice(0, 3).map((v) => {
          const s = v / 255;
          return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
        });
        return 0.2126 * r + 0.7152 * g + 0.0722 * b;
      };
      const fg = lum(getComputedStyle(el).color);
      const bg = lum(getComputedStyle(el.closest('header')).backgroundColor);
      return (Math.max(fg, bg) + 0.05) / (Math.min(fg, bg) + 0.05);
    });
    assert.ok(ratio >= 4.5, `#qr-lbl contrast ${ratio}`);
    await done(p);
  });
});

describe('a leave that always goes through', () => {
  test('a leave into a link that has silently died is sent again after the next greeting', async () => {
    // The link answers nothing from the moment the leave is confirmed; the page finds out within
    // the answer deadline, reconnects and leaves on the fresh connection.
    const p = await person({ timing: { pingMs: 1e9, answerMs: 300 } });
    const tk = 'ab'.repeat(16);
    const line = state([entry(1), entry(2)]);
    p.q.greeter = (init) => ({ entryId: init.token === tk ? entry(2).id : null, snapshot: line });
    await p.page.goto(p.q.url);
    await p.page.evaluate((t) => localStorage.setItem('qt:abcd1234', t), tk);
    await p.page.reload();
    await expectText(p.page, '#me-place', 'перед вами 1 человек');

    p.q.swallow = true;
    await p.page.locator('.card.mine').getByRole('button', { name: 'Ухожу' }).click();
    await p.page.locator('.confirm').getByRole('button', { name: 'Ухожу' }).click();
    await expectText(p.page, '#lv', 'Выходим из очереди…');
    assert.equal(p.q.sent('done').length, 1);
    assert.equal(await token(p.page), tk, 'the token is kept while the leave is not seen done');
    // A reload in this state keeps the leave too.
    const sockets = p.q.sockets.length;
    p.q.swallow = false;
    await eventually(async () => assert.ok(p.q.sockets.length > sockets));
    await eventually(async () => assert.equal(p.q.sent('done').length, 2));
    // Every greeting that names the entry sends the leave again, until the entry is gone.
    p.q.send(state([entry(1), entry(2)]));
    await p.page.waitForTimeout(100);
    assert.equal(await text(p.page, '#lv'), 'Выходим из очереди…');
    p.q.send(state([entry(1)]));
    await expectText(p.page, '#lv', 'Вы вышли из очереди');
    await expectText(p.page, '#live', 'Вы вышли из очереди');
    assert.equal(await token(p.page), null);
    assert.equal(await visible(p.page, '#nt'), false);
    await done(p);
  });

  test('a leave whose token the server no longer knows is done; a join after a pending leave leaves first', async () => {
    const p = await person({ timing: { pingMs: 1e9, answerMs: 300 } });
    const tk = 'cd'.repeat(16);
    await p.page.goto(p.q.url);
    await p.page.evaluate((t) => { localStorage.setItem('qt:abcd1234', t); localStorage.setItem('ql:abcd1234', '1'); }, tk);
    p.q.greeter = () => ({ entryId: null, snapshot: state([entry(1)]) });
    await p.page.reload();
    await expectText(p.page, '#lv', 'Вы вышли из очереди');
    assert.equal(await token(p.page), null);
    assert.equal(await visible(p.page, '#nt'), false, 'no restart notice for a leave');

    // Leaving, then joining at once on the same connection: the leave goes out first.
    p.q.greeter = null;
    await p.q.open(p.page, { entryId: entry(2).id, snapshot: state([entry(1), entry(2)]) });
    await p.page.evaluate((t) => localStorage.setItem('qt:abcd1234', t), tk);
    await p.page.locator('.card.mine').getByRole('button', { name: 'Ухожу' }).click();
    await p.page.locator('.confirm').getByRole('button', { name: 'Ухожу' }).click();
    const from = p.q.received.length;
    await p.page.click('#jb');
    await p.page.fill('#ni', 'Вера');
    await p.page.press('#ni', 'Enter');
    await p.q.next('join', from);
    assert.deepEqual(p.q.received.slice(from).map((m) => m.type), ['done', 'join']);
    p.q.send({ type: 'joined', yourToken: 'ef'.repeat(16), yourEntryId: entry(3).id });
    p.q.send(state([entry(1), entry(3, { name: 'Вера' })]));
    await expectText(p.page, '#me-num', '№3');
    assert.equal(await visible(p.page, '#lv'), false);
    assert.equal(await p.page.evaluate(() => localStorage.getItem('ql:abcd1234')), null);
    await done(p);
  });
});

describe('a server restart', () => {
  // Math.random is fixed so that the restart delay is known: 0.5 s + r × 2.5 s.
  async function restarting(r) {
    const p = await person({ timing: { pingMs: 1e9 } });
    await p.context.addInitScript((v) => { Math.random = () => v; }, r);
    await p.page.clock.install();
    return p;
  }
  const ME = entry(2).id;

  // Stops the installed clock a moment ahead of its reading. The reading and the stop are two
  // steps, and a loaded machine's real time may pass the moment in between: then it is taken
  // again, since the clock cannot be stopped in its past.
  async function holdStill(page) {
    for (;;) {
      try {
        await page.clock.pauseAt(await page.evaluate(() => Date.now() + 20));
        return;
      } catch (e) {
        if (!String(e).includes('past')) throw e;
      }
    }
  }

  test('a close with 1012 shows the calm bar, retries after the random delay and keeps the place', async () => {
    for (const [r, earliest] of [[0, 500], [0.999, 2997]]) {
      const p = await restarting(r);
      const line = state([entry(1), entry(2)]);
      await p.q.open(p.page, { entryId: ME, snapshot: line });
      await p.page.getByText('Предупредить, когда подойдёт очередь').click();
      await expectText(p.page, '#me-num', '№2');
      const before = (await calls(p.page)).length;
      p.q.greeter = () => ({ entryId: ME, snapshot: line });
      // The installed clock also runs with real time; held still, only runFor moves it, however
      // slowly a loaded machine runs the steps below.
      await holdStill(p.page);
      await p.q.restart();
      await expectText(p.page, '#disc', 'Сервер перезапускается…');
      assert.equal(await visible(p.page, '#disc'), true);
      const bg = await p.page.locator('#disc').evaluate((el) => getComputedStyle(el).backgroundColor);
      assert.notEqual(bg, 'rgb(220, 38, 38)', 'not the fault colour');
      await p.page.clock.runFor(earliest - 20);
      assert.equal(p.q.sockets.length, 1, `no new attempt before ${earliest} ms`);
      await p.page.clock.runFor(40);
      await eventually(async () => assert.equal(p.q.sockets.length, 2));
      await expectText(p.page, '#toast', 'Связь восстановлена');
      assert.equal(await visible(p.page, '#disc'), false);
      assert.equal(await visible(p.page, '#nt'), false);
      assert.equal(await text(p.page, '#me-num'), '№2');
      assert.equal(p.q.sent('join').length, 0);
      assert.deepEqual((await calls(p.page)).slice(before), [], 'no alert given again');
      await done(p);
    }
  });

  test('while the server is still down the bar stays calm; a place not kept brings the notice and rejoin', async () => {
    const p = await restarting(0.2);
    await p.q.open(p.page, { entryId: ME, snapshot: state([entry(1), entry(2, { name: 'Вера' })]) });
    await p.page.evaluate(() => localStorage.setItem('qt:abcd1234', 'aa'.repeat(16)));
    await p.page.reload();
    await p.q.next('init', p.q.received.length - 1);
    p.q.send({ type: 'hello', yourEntryId: ME });
    p.q.send(state([entry(1), entry(2, { name: 'Вера' })]));
    await expectText(p.page, '#me-num', '№2');
    const sockets = p.q.sockets.length;
    await p.q.restart();
    await p.page.clock.runFor(1100);
    await eventually(async () => assert.equal(p.q.sockets.length, sockets + 1));
    // The new process is not up yet: this attempt fails too, and the bar stays calm.
    await p.q.socket.close();
    await p.page.clock.runFor(100);
    await expectText(p.page, '#disc', 'Сервер перезапускается…');
    // The place was not kept (switch off, or too old): today's notice and one-tap rejoin.
    p.q.greeter = () => ({ entryId: null, snapshot: state([]) });
    await p.page.clock.runFor(2100);
    await expectText(p.page, '#nt-txt', 'Очередь перезапущена — вашего номера в ней больше нет');
    assert.equal(await visible(p.page, '#disc'), false);
    await p.page.click('#nt-rejoin');
    assert.deepEqual((await p.q.next('join')).msg, { type: 'join', name: 'Вера' });
    await done(p);
  });
});

describe('choosing when to be warned', () => {
  test('the near alert fires when the number ahead falls to the chosen count, and the choice is kept', async () => {
    const me = await person();
    const line = (from) => state([from, 6, 7, 8, 9, 10].filter((n) => n >= from).map((n) => entry(n)));
    await me.q.open(me.page, { entryId: entry(10).id, snapshot: state([5, 6, 7, 8, 9, 10].map((n) => entry(n))) });
    await me.page.getByText('Предупредить, когда подойдёт очередь').click();
    await me.page.selectOption('#al-n', '3');
    await me.page.evaluate(() => { window.__calls = []; });
    const steps = [
      { snap: line(6), want: [] },            // 4 ahead
      { snap: line(8), want: GENTLE },        // 4 → 2 ahead: fell to 3 or fewer
      { snap: line(9), want: [] },            // 1 ahead: already warned
      { snap: line(10), want: GENTLE },       // first
    ];
    let seen = 0;
    for (const [i, s] of steps.entries()) {
      me.q.send(s.snap);
      await eventually(async () => assert.deepEqual((await calls(me.page)).slice(seen), s.want, `step ${i}`));
      await me.page.waitForTimeout(100);
      assert.deepEqual((await calls(me.page)).slice(seen), s.want, `step ${i}`);
      seen += s.want.length;
    }
    await me.q.open(me.page, { entryId: entry(10).id, snapshot: line(10) });
    assert.equal(await me.page.inputValue('#al-n'), '3');
    assert.equal(await me.page.isChecked('#al-on'), true);
    const box = await me.page.locator('#al-n').boundingBox();
    assert.ok(box.height >= 44, `select ${box.height}`);
    await done(me);
  });
});

describe('keyboard and focus', () => {
  test('confirmations open on "Отмена"; join, mark and restore move the focus where it is needed', async () => {
    const p = await person({ device: DESKTOP });
    const focused = () => p.page.evaluate(() => `${document.activeElement.id || ''}|${document.activeElement.textContent}`);
    await p.q.open(p.page, { snapshot: state([entry(1), entry(2)]) });
    // Enter in the name field joins; once the entry shows, the status card has the focus.
    await p.page.click('#jb');
    await eventually(async () => assert.match(await focused(), /^ni\|/));
    await p.page.keyboard.type('Аня');
    await p.page.keyboard.press('Enter');
    assert.deepEqual((await p.q.next('join')).msg, { type: 'join', name: 'Аня' });
    p.q.send({ type: 'joined', yourToken: 'ab'.repeat(16), yourEntryId: entry(3).id });
    p.q.send(state([entry(1), entry(2), entry(3, { name: 'Аня' })]));
    await eventually(async () => assert.equal(await focused(), `me|№3перед вами 2 человекавремя ожидания появится после 3 ушедших`));

    // Enter, Enter on "Ухожу" and on its confirmation does not leave; nor does it mark the head.
    for (const sel of ['.card.mine button', '.card:first-child button']) {
      await p.page.focus(sel);
      await p.page.keyboard.press('Enter');
      await eventually(async () => assert.equal(await focused(), '|Отмена'));
      await p.page.keyboard.press('Enter');
      assert.equal(await p.page.locator('.confirm').count(), 0);
    }
    assert.equal(p.q.sent('done').length + p.q.sent('mark_done').length, 0);

    // Marked: the focus goes to "Вернуть моё место", the first stop of the keyboard on the page.
    p.q.send(state([entry(1), entry(2), entry(3, { name: 'Аня', status: 'pending_removal', pendingBy: [1, 2], pendingAt: Date.now() })]));
    await eventually(async () => assert.equal(await focused(), 'rb-go|Вернуть моё место'));
    const firstStop = await p.page.evaluate(() => [...document.querySelectorAll('a[href],button,input,select,[tabindex]')]
      .find((el) => !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0).id);
    assert.equal(firstStop, 'rb-go');
    await p.page.keyboard.press('Enter');
    assert.equal((await p.q.next('restore')).msg.type, 'restore');
    // Restored: back to the status card.
    p.q.send(state([entry(1), entry(2), entry(3, { name: 'Аня' })]));
    await eventually(async () => assert.match(await focused(), /^me\|№3/));
    await done(p);
  });
});

describe('alerts through the service worker', () => {
  // The pages from a server on loopback: a secure context, where service workers exist. The live
  // channel is still the scripted one.
  async function secure(srv, { failRegistration = false } = {}) {
    const context = await browser.newContext({ ...PHONE, locale: 'ru-RU', timezoneId: 'Europe/Moscow' });
    await context.grantPermissions(['notifications'], { origin: srv.url });
    await context.addInitScript((fail) => {
      window.__calls = [];
      const rec = (...c) => window.__calls.push(c.join(' '));
      Object.defineProperty(Document.prototype, 'hidden', { configurable: true, get: () => Boolean(window.__hidden) });
      if (!window.ServiceWorkerRegistration) return;
      ServiceWorkerRegistration.prototype.showNotification = function(title, opts) {
        rec('worker', opts.body, opts.data.url);
        return Promise.resolve();
      };
      const Real = window.Notification;
      window.Notification = function(title, opts) { rec('constructor', opts.body); };
      Object.defineProperty(window.Notification, 'permission', { get: () => Real.permission });
      window.Notification.requestPermission = () => Promise.resolve(Real.permission);
      if (fail) navigator.serviceWorker.register = () => Promise.reject(new TypeError('refused'));
    }, failRegistration);
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    const q = await new FakeQueue(context, 'abcd1234', { origin: srv.url }).install();
    return { context, page, q, errors };
  }

  test('the worker registers, and the near and urgent alerts of a hidden page go through it', async () => {
    const srv = await startPageServer();
    try {
      const p = await secure(srv);
      await p.q.open(p.page, { entryId: entry(3).id, snapshot: state([entry(1), entry(2), entry(3)]) });
      const scope = await p.page.evaluate(() => navigator.serviceWorker.ready.then((r) => r.scope));
      assert.equal(scope, `${srv.url}/`);
      await eventually(async () => assert.equal(await p.page.evaluate(() => Boolean(S.worker)), true));
      // No fetch handler: the page is not controlled through a cache of the worker's.
      assert.equal(await p.page.evaluate(() => fetch('/sw.js').then((r) => r.text()).then((t) => t.includes("'fetch'"))), false);
      await p.page.getByText('Предупредить, когда подойдёт очередь').click();
      await p.page.evaluate(() => { window.__hidden = true; });
      p.q.send(state([entry(2), entry(3)]));
      p.q.send(state([entry(2), entry(3, { status: 'pending_removal', pendingBy: [2], pendingAt: Date.now() })]));
      const url = `${srv.url}/q/abcd1234`;
      await eventually(async () => assert.deepEqual(await calls(p.page), [
        `worker Перед вами один человек ${url}`, `worker Вас отметили ушедшим — верните место ${url}`]));
      await done(p);
    } finally {
      await srv.close();
    }
  });

  test('when the registration fails the page works and alerts use the constructor', async () => {
    const srv = await startPageServer();
    try {
      const p = await secure(srv, { failRegistration: true });
      await p.q.open(p.page, { snapshot: state([entry(1)]) });
      await p.page.click('#jb');
      await p.page.getByRole('button', { name: 'Пропустить' }).click();
      await p.q.next('join');
      p.q.send({ type: 'joined', yourToken: 'ab'.repeat(16), yourEntryId: entry(2).id });
      p.q.send(state([entry(1), entry(2)]));
      await expectText(p.page, '#me-place', 'перед вами 1 человек');
      await p.page.getByText('Предупредить, когда подойдёт очередь').click();
      await p.page.evaluate(() => { window.__hidden = true; });
      p.q.send(state([entry(2)]));
      await eventually(async () => assert.deepEqual(await calls(p.page), ['constructor Вы первый в очереди']));
      assert.equal(await p.page.evaluate(() => S.worker), null);
      await done(p);
    } finally {
      await srv.close();
    }
  });
});

describe('the door screen', () => {
  const SIZES = [[1920, 1080], [1366, 768], [1280, 720], [1024, 600], [3840, 2160]];
  const BIG = (n) => entry(n);

  test('fits every screen from 1024×600 to 3840×2160 with nothing cut, and the sizes hold', async () => {
    const p = await person({ device: { viewport: { width: 1920, height: 1080 } } });
    await p.context.addInitScript(() => {
      window.__locks = 0;
      Object.defineProperty(navigator, 'wakeLock', { configurable: true, value: {
        request: () => { window.__locks++; window.__lock = { released: false }; return Promise.resolve(window.__lock); } } });
    });
    await p.page.goto(`${p.q.url}?board`);
    await p.q.next('init');
    p.q.send({ type: 'hello', yourEntryId: null });
    const name = 'Кабинет 428 — приём документов, выдача справок и консультации по записи';
    p.q.send(state([9996, 9997, 9998, 9999, 10000, 10001].map(BIG), { name, counter: 10001 }));
    await expectText(p.page, '#bd-now', '№9996');
    assert.equal(await text(p.page, '#bd-next'), '9997 9998 9999');
    assert.equal(await text(p.page, '#bd-count'), 'в очереди: 6 · обслужено: 0');
    assert.equal(await text(p.page, '#bd-link'), 'queue.test\u200b/q/abcd1234');
    assert.equal(await p.page.getAttribute('#bd-poster', 'href'), '/q/abcd1234/poster');
    for (const [w, h] of SIZES) {
      await p.page.setViewportSize({ width: w, height: h });
      await p.page.waitForTimeout(50);
      const m = await p.page.evaluate(() => {
        const box = (sel) => document.querySelector(sel).getBoundingClientRect();
        const font = (sel) => parseFloat(getComputedStyle(document.querySelector(sel)).fontSize);
        const out = [];
        for (const el of document.querySelectorAll('#bd *')) {
          const r = el.getBoundingClientRect();
          if (r.width === 0) continue;
          if (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) out.push(el.id || el.tagName);
          if (el.scrollWidth > el.clientWidth + 1 && el.id !== 'bd-name') out.push(`${el.id || el.tagName} scrolls`);
        }
        return {
          outside: out, scroll: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
          qr: box('#bd-qr').width, now: font('#bd-now'), next: font('#bd-next'),
          labels: ['#bd-now-l', '#bd-next-l', '#bd-hint', '#bd-count'].map(font),
        };
      });
      const size = `${w}×${h}`;
      assert.deepEqual(m.outside, [], size);
      assert.deepEqual(m.scroll, [w, h], size);
      assert.ok(m.qr >= 0.25 * Math.min(w, h), `${size}: QR ${m.qr}`);
      assert.ok(m.now > 1.5 * m.next && m.next > Math.max(...m.labels), `${size}: ${m.now} > ${m.next} > ${m.labels}`);
      // 48 px labels on 1080p, and the same share of the height elsewhere.
      for (const l of m.labels) assert.ok(l >= (48 * h) / 1080 - 0.5, `${size}: label ${l}`);
      await shot(p.page, `board_${w}x${h}`);
    }
    // Departures from the head are counted, across a reload of the screen.
    p.q.send(state([9998, 9999, 10000, 10001, 10002].map(BIG), { name, counter: 10002 }));
    await expectText(p.page, '#bd-count', 'в очереди: 5 · обслужено: 2');
    await p.page.reload();
    await p.q.next('init', p.q.received.length - 1);
    p.q.send({ type: 'hello', yourEntryId: null });
    p.q.send(state([9999, 10000, 10001, 10002].map(BIG), { name, counter: 10002 }));
    await expectText(p.page, '#bd-count', 'в очереди: 4 · обслужено: 3');
    // The screen is kept awake, and asked again when it shows after being hidden.
    const locks = await p.page.evaluate(() => window.__locks);
    assert.equal(locks, 1);
    // A browser drops the lock when the page is hidden.
    await p.page.evaluate(() => {
      window.__hidden = true; window.__lock.released = true; document.dispatchEvent(new Event('visibilitychange'));
      window.__hidden = false; document.dispatchEvent(new Event('visibilitychange'));
    });
    await eventually(async () => assert.equal(await p.page.evaluate(() => window.__locks), 2));
    assert.deepEqual(await axeViolations(p.page), []);
    await done(p);
  });
});
