// A restart of the real server under three people's pages. With places kept, SIGTERM stops the
// process in order and the pages find their places again on the new one: the same card, number
// and place, no alert given twice, the calm bar while it is down and nothing after it but a short
// "Связь восстановлена". Without, SIGTERM ends the process and the pages say the queue started
// again and offer to rejoin.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { DESKTOP, PHONE, artifactsDir, eventually, launch } from '../lib/browser.js';
import { QueueServer } from '../lib/server.js';

// Generous bounds: an ASan build starts in a second or two, and the page's first try after a
// restart comes after a random 0.5 to 3 s, then every 2 s.
const WAIT = { timeout: 15000 };
const BACK = { timeout: 30000 };
const RED = 'rgb(220, 38, 38)';
const BAR_CALM = 'bar calm Сервер перезапускается…';
const BAR_LOST = 'bar red Переподключение…';
const RESTARTED = 'Очередь перезапущена — вашего номера в ней больше нет';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// Runs in every page before its own script. The alerts are recorded instead of given (window.__calls);
// the socket's close codes and the types of the messages sent are recorded (window.__closes,
// window.__sent); and every change of what the page shows at the top and at the bottom (the bar,
// the notice, the toast) is written down in order (window.__shown), so that a state that came and
// went between two looks of the test is still seen.
function recorder() {
  window.__calls = [];
  const rec = (...c) => window.__calls.push(c.join(' '));
  navigator.vibrate = (p) => (rec('vibrate', JSON.stringify(p)), true);
  class FakeNotification {
    static permission = 'default';
    static requestPermission() {
      rec('permission');
      FakeNotification.permission = 'granted';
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

  window.__closes = [];
  window.__sent = [];
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener('close', (e) => window.__closes.push(e.code));
    }
    send(data) {
      try { window.__sent.push(JSON.parse(data).type); } catch (e) { window.__sent.push('?'); }
      return super.send(data);
    }
  };

  window.__shown = [];
  const last = [];
  const look = () => {
    const bar = document.getElementById('disc');
    const nt = document.getElementById('nt');
    const toast = document.getElementById('toast');
    if (!bar || !nt || !toast) return;
    const now = [
      bar.hidden ? 'no bar' : `bar ${bar.classList.contains('calm') ? 'calm' : 'red'} ${bar.textContent}`,
      nt.hidden ? 'no notice' : `notice ${document.getElementById('nt-txt').textContent}`,
      toast.classList.contains('show') ? `toast ${toast.textContent}` : 'no toast',
    ];
    now.forEach((s, i) => {
      if (last[i] !== s) {
        last[i] = s;
        window.__shown.push(s);
      }
    });
  };
  document.addEventListener('DOMContentLoaded', () => {
    look();
    new MutationObserver(look).observe(document.documentElement,
      { subtree: true, childList: true, attributes: true, characterData: true });
  });
}

async function person(device, name) {
  const context = await browser.newContext({ ...device, locale: 'ru-RU', timezoneId: 'Europe/Moscow' });
  await context.addInitScript(recorder);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  return { context, page, errors, name };
}

const text = (page, sel) => page.locator(sel).first().textContent();
const visible = (page, sel) => page.locator(sel).first().isVisible();
const names = (page) => page.locator('#ql .card .nm').allTextContents();
const click = (page, scope, label) => page.locator(scope).getByRole('button', { name: label, exact: true }).click();
const shot = (page, name) => page.screenshot({ path: path.join(artifactsDir(), `${name}.png`), fullPage: true });
const record = (page) => page.evaluate(() => ({
  calls: window.__calls, closes: window.__closes, sent: window.__sent, shown: window.__shown,
}));
// What of the records came after `mark` (an earlier record).
const since = (now, mark) => Object.fromEntries(Object.keys(now).map((k) => [k, now[k].slice(mark[k].length)]));

async function newQueue(server, name) {
  const r = await fetch(`${server.url}/new`, {
    method: 'POST', redirect: 'manual', body: `name=${encodeURIComponent(name)}`,
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', Origin: server.url },
  });
  assert.equal(r.status, 303);
  return new URL(r.headers.get('location'), server.url).pathname;
}

async function join(page, name) {
  await page.locator('#jb').click();
  await page.fill('#ni', name);
  await click(page, '#jf', 'Встать');
  await eventually(async () => assert.equal(await page.locator('.card.mine').count(), 1), WAIT);
}

// What a person sees of their own place.
const ownPlace = async (page) => ({
  num: await text(page, '#me-num'),
  place: await text(page, '#me-place'),
  mine: await page.locator('.card.mine .nm').allTextContents(),
  card: await visible(page, '#me'),
});

test('with places kept, a restart gives every page its place back and says nothing but that it restarts', async () => {
  const server = new QueueServer({ env: { QUEUE_SERVER_KEEP_PLACES: '1' } });
  const people = [];
  try {
    await server.start();
    const qpath = await newQueue(server, 'Кабинет 12');
    const key = `qt:${qpath.split('/').pop()}`;
    for (const [device, name] of [[PHONE, 'Аня'], [DESKTOP, 'Борис'], [PHONE, 'Вера']]) {
      const p = await person(device, name);
      people.push(p);
      await p.page.goto(`${server.url}${qpath}`);
      await join(p.page, name);
    }
    const [anna, boris, vera] = people;
    // Аня (first) and Борис (one ahead) ask to be warned, and are at once; Вера asks too, but two
    // ahead is not yet near enough.
    for (const p of people) await p.page.getByText('Предупредить, когда подойдёт очередь').click();
    const want = {
      Аня: { num: '№1', place: 'вы первый — подходите', mine: ['Аня'], card: true },
      Борис: { num: '№2', place: 'перед вами 1 человек', mine: ['Борис'], card: true },
      Вера: { num: '№3', place: 'перед вами 2 человека', mine: ['Вера'], card: true },
    };
    for (const p of people) {
      await eventually(async () => assert.deepEqual(await names(p.page), ['Аня', 'Борис', 'Вера']), WAIT);
      await eventually(async () => assert.deepEqual(await ownPlace(p.page), want[p.name]), WAIT);
    }
    await eventually(async () => assert.deepEqual((await record(anna.page)).calls, ['permission', 'vibrate [200]', 'tone 660']), WAIT);
    await eventually(async () => assert.deepEqual((await record(boris.page)).calls, ['permission', 'vibrate [200]', 'tone 660']), WAIT);
    assert.deepEqual((await record(vera.page)).calls, ['permission']);
    const tokens = [];
    const marks = [];
    for (const p of people) {
      tokens.push(await p.page.evaluate((k) => localStorage.getItem(k), key));
      marks.push(await record(p.page));
    }
    tokens.forEach((t) => assert.match(t, /^[0-9a-f]{32}$/));

    // SIGTERM: an orderly stop, every page told "restart" (1012).
    const logBefore = server.log.length;
    assert.deepEqual(await server.terminate(), { code: 0, sig: null }, server.log);
    assert.match(server.log.slice(logBefore), /stopping: \d+ connections, 1 queues? with people kept/);
    for (const p of people) {
      await eventually(async () => {
        assert.equal(await visible(p.page, '#disc'), true);
        assert.equal(await text(p.page, '#disc'), 'Сервер перезапускается…');
      }, WAIT);
      const bg = await p.page.locator('#disc').evaluate((el) => getComputedStyle(el).backgroundColor);
      assert.notEqual(bg, RED, 'not the fault colour');
      assert.deepEqual(since(await record(p.page), marks[people.indexOf(p)]).closes.slice(0, 1), [1012], p.name);
      // Still the own card while the server is away.
      assert.deepEqual(await ownPlace(p.page), want[p.name]);
    }
    await shot(anna.page, 'restart_kept_down_phone');

    // The new process on the same port and store puts the places back.
    await server.start();
    assert.match(server.log.slice(logBefore), /kept places restored: 3 entries in 1 queues?/);
    for (const p of people) {
      await eventually(async () => assert.equal(await visible(p.page, '#disc'), false), BACK);
      await eventually(async () => assert.deepEqual(await ownPlace(p.page), want[p.name]), WAIT);
      assert.deepEqual(await names(p.page), ['Аня', 'Борис', 'Вера']);
      assert.equal(await visible(p.page, '#nt'), false);
      assert.equal(await visible(p.page, '#js'), false);
    }
    await shot(boris.page, 'restart_kept_back_desktop');

    // The tokens still act: Вера leaves. A newcomer gets the next number after the kept ones.
    await click(vera.page, '.card.mine', 'Ухожу');
    await click(vera.page, '.confirm', 'Ухожу');
    await eventually(async () => assert.equal(await text(vera.page, '#lv'), 'Вы вышли из очереди'), WAIT);
    const dima = await person(PHONE, 'Дима');
    await dima.page.goto(`${server.url}${qpath}`);
    await join(dima.page, 'Дима');
    assert.equal(await text(dima.page, '#me-num'), '№4');
    for (const p of [anna, boris, vera]) {
      await eventually(async () => assert.deepEqual(await names(p.page), ['Аня', 'Борис', 'Дима']), WAIT);
    }
    assert.deepEqual(await ownPlace(anna.page), want.Аня);
    assert.deepEqual(await ownPlace(boris.page), want.Борис);
    await dima.context.close();

    // From the stop on, each page showed the calm bar, then "Связь восстановлена", and nothing
    // else: no fault bar, no notice; it sent no join, and gave no alert again.
    for (const [i, p] of people.entries()) {
      const after = since(await record(p.page), marks[i]);
      const shown = after.shown.filter((s) => s !== 'no toast' && s !== 'no notice');
      assert.equal(shown[0], BAR_CALM, `${p.name}: ${JSON.stringify(after.shown)}`);
      assert.ok(shown.every((s) => s === BAR_CALM || s === 'no bar' || s === 'toast Связь восстановлена'),
        `${p.name}: ${JSON.stringify(after.shown)}`);
      assert.ok(shown.includes('toast Связь восстановлена'), `${p.name}: ${JSON.stringify(after.shown)}`);
      assert.ok(!after.sent.includes('join'), `${p.name} sent ${JSON.stringify(after.sent)}`);
      assert.deepEqual(after.calls, [], `${p.name}: no alert given again`);
      assert.equal(await p.page.evaluate((k) => localStorage.getItem(k), key), p === vera ? null : tokens[i]);
      assert.deepEqual(p.errors, []);
    }
  } finally {
    for (const p of people) await p.context.close();
    await server.stop();
  }
});

test('without places kept, SIGTERM ends the process and the pages say the queue started again', async () => {
  const server = new QueueServer({ env: { QUEUE_SERVER_KEEP_PLACES: '0' } });
  const people = [];
  try {
    await server.start();
    const qpath = await newQueue(server, 'Касса');
    for (const [device, name] of [[PHONE, 'Аня'], [DESKTOP, 'Борис']]) {
      const p = await person(device, name);
      people.push(p);
      await p.page.goto(`${server.url}${qpath}`);
      await join(p.page, name);
    }
    const [anna, boris] = people;
    for (const p of people) {
      await eventually(async () => assert.deepEqual(await names(p.page), ['Аня', 'Борис']), WAIT);
    }
    const marks = [];
    for (const p of people) marks.push(await record(p.page));

    // The signal ends the process as it always has: no orderly stop, no 1012.
    const logBefore = server.log.length;
    assert.deepEqual(await server.terminate(), { code: null, sig: 'SIGTERM' });
    assert.doesNotMatch(server.log.slice(logBefore), /stopping:/);
    for (const p of people) {
      await eventually(async () => assert.equal(await visible(p.page, '#disc'), true), WAIT);
      assert.equal(await text(p.page, '#disc'), 'Переподключение…');
      const bg = await p.page.locator('#disc').evaluate((el) => getComputedStyle(el).backgroundColor);
      assert.equal(bg, RED);
    }

    await server.start();
    assert.doesNotMatch(server.log.slice(logBefore), /kept places restored/);
    for (const p of people) {
      await eventually(async () => assert.equal(await text(p.page, '#nt-txt'), RESTARTED), BACK);
      assert.equal(await visible(p.page, '#nt'), true);
      assert.equal(await visible(p.page, '#disc'), false);
      assert.equal(await visible(p.page, '#me'), false);
      assert.equal(await visible(p.page, '#js'), true);
      assert.equal(await text(p.page, '#jh'), 'Очередь пуста — будьте первым!');
    }
    await shot(anna.page, 'restart_not_kept_phone');

    // One tap joins again under the same name; numbering starts again at 1.
    await boris.page.locator('#nt-rejoin').click();
    await eventually(async () => assert.equal(await text(boris.page, '#me-num'), '№1'), WAIT);
    assert.equal(await visible(boris.page, '#nt'), false);
    await anna.page.locator('#nt-rejoin').click();
    await eventually(async () => assert.equal(await text(anna.page, '#me-num'), '№2'), WAIT);
    for (const p of people) {
      await eventually(async () => assert.deepEqual(await names(p.page), ['Борис', 'Аня']), WAIT);
    }

    for (const [i, p] of people.entries()) {
      const after = since(await record(p.page), marks[i]);
      assert.ok(!after.closes.includes(1012), `${p.name}: ${JSON.stringify(after.closes)}`);
      const shown = after.shown.filter((s) => s !== 'no toast');
      assert.equal(shown[0], BAR_LOST, `${p.name}: ${JSON.stringify(after.shown)}`);
      assert.ok(!shown.includes(BAR_CALM), `${p.name}: ${JSON.stringify(after.shown)}`);
      assert.ok(shown.includes(`notice ${RESTARTED}`), `${p.name}: ${JSON.stringify(after.shown)}`);
      assert.ok(!shown.includes('toast Связь восстановлена'), `${p.name}: ${JSON.stringify(after.shown)}`);
      assert.deepEqual(after.sent.filter((t) => t === 'join'), ['join']);
      assert.deepEqual(p.errors, []);
    }
  } finally {
    for (const p of people) await p.context.close();
    await server.stop();
  }
});
