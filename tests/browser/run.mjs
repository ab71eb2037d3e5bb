// Drives the page of a running `ronavi --no-window` in headless Chromium.
// Started by tests/process/test_browser.sh, which provides the program, the
// portal simulator and the private Secret Service; the scenarios build on
// each other in this order.

import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

const env = (k) => {
  const v = process.env[k];
  if (!v) throw new Error(`${k} is not set`);
  return v;
};
const URL0 = env('RONAVI_URL');
const SIM = env('SIM_BASE');
const BIN = env('RONAVI_BIN');
const DATA = env('RONAVI_DATA_DIR');
const SHOTS = env('SHOT_DIR');
const UID_OK = env('UID_OK');
const PW_OK = env('PW_OK');
const OTHER = env('OTHER_UID');
const ORIGIN = new URL(URL0).origin;
const masked = (u) => `${u.slice(0, 4)}…${u.slice(-4)}`;
const run = promisify(execFile);

// ---- helpers ----
async function sim(state) {
  const res = await fetch(`${SIM}/__sim/state`, {
    method: state ? 'POST' : 'GET',
    headers: { 'Content-Type': 'application/json' },
    body: state ? JSON.stringify(state) : undefined,
  });
  assert.equal(res.status, 200, 'simulator admin call');
  return res.json();
}

async function storedPassword(uid) {
  try {
    const { stdout } = await run('secret-tool', ['lookup', 'target', `${uid}@Ronavi`]);
    return stdout;
  } catch {
    return '';
  }
}

function readJson(name) {
  const p = path.join(DATA, name);
  return fs.existsSync(p) ? JSON.parse(fs.readFileSync(p, 'utf8')) : null;
}

function today() {
  const d = new Date();
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

function dayLog() {
  const p = path.join(DATA, 'logs', `${today()}.jsonl`);
  if (!fs.existsSync(p)) return [];
  return fs.readFileSync(p, 'utf8').split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));
}

// Runs the program beside the page; resolves with its exit status.
function ronavi(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(BIN, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => (err += d));
    child.on('error', reject);
    child.on('exit', (code) => resolve({ code, err }));
  });
}

const visible = (page, id) => page.waitForSelector(`#${id}:not([hidden])`, { timeout: 60000 });

async function shot(page, name) {
  await page.waitForTimeout(250); // let transitions settle
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
}

// Clicks `selector` and answers with the envelope of the next `method` call,
// checking that the clicked control is disabled while the call runs.
async function clickForCall(page, selector, method, { busyCheck = selector } = {}) {
  const answer = page.waitForResponse((r) => r.url() === `${ORIGIN}/api/${method}`, { timeout: 120000 });
  const disabled = await page.evaluate(([sel, check]) => {
    document.querySelector(sel).click();
    return document.querySelector(check).disabled;
  }, [selector, busyCheck]);
  assert.equal(disabled, true, `${busyCheck} is disabled while ${method} runs`);
  const res = await answer;
  return res.json();
}

async function fillLogin(page, sid, pw) {
  await page.fill('#f-sid', sid);
  await page.fill('#f-pw', pw);
}

const text = (page, sel) => page.$eval(sel, (n) => n.textContent.trim());

let browser;

// ---- scenarios ----
const scenarios = [];
const scenario = (name, fn) => scenarios.push({ name, fn });

scenario('start-up: the token leaves the address, first setup is shown', async (page) => {
  await page.goto(URL0);
  await visible(page, 'v-form');
  assert.ok(!page.url().includes('token'), `the address still holds the token: ${page.url()}`);
  assert.equal(await page.isHidden('#tabs'), true, 'no tabs before first setup');
  assert.equal(await page.title(), '若纳 / Ronavi');
  // The first empty field is named, and it takes the focus.
  await page.click('#f-submit');
  assert.equal(await text(page, '#form-alert'), '先填学号');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'f-sid');
  await page.evaluate(() => { document.getElementById('form-alert').hidden = true; });
  await shot(page, 'v-form');
});

scenario('first setup with a wrong password: the message as answered, nothing stored', async (page) => {
  await fillLogin(page, UID_OK, 'not-the-password');
  const envl = await clickForCall(page, '#f-submit', 'login');
  assert.equal(envl.ok, false);
  assert.equal(envl.code, 'AUTH_REJECTED');
  await visible(page, 'form-alert');
  assert.equal(await text(page, '#form-alert'), envl.message);
  assert.equal(await page.isEnabled('#f-submit'), true, 'the button is back');
  // The focus is at the field to correct, not dropped to the page body.
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'f-pw');
  assert.equal(await storedPassword(UID_OK), '', 'a rejected password was stored');
  assert.equal(readJson('config_v2.json').uid, '', 'a rejected login changed the configuration');
  await shot(page, 'v-form-rejected');
});

scenario('first setup with the right password (Enter submits): v-success, the password in the Secret Service', async (page) => {
  await page.fill('#f-pw', PW_OK);
  const answer = page.waitForResponse(`${ORIGIN}/api/login`, { timeout: 120000 });
  await page.press('#f-pw', 'Enter');
  const envl = await (await answer).json();
  assert.equal(envl.ok, true, JSON.stringify(envl));
  assert.equal(envl.data.result, 'success');
  await visible(page, 'v-success');
  assert.match(await text(page, '#success-facts'), new RegExp(masked(UID_OK)));
  assert.equal(await page.$eval('#f-pw', (n) => n.value), '', 'the password stays in the field');
  assert.equal(await storedPassword(UID_OK), PW_OK);
  assert.equal(readJson('config_v2.json').uid, UID_OK);
  assert.equal((await sim()).session, UID_OK);
  assert.equal(await page.isVisible('#tabs'), true);
  // No systemd user manager here: the tasks could not be created. The view
  // says what is true (online now, automation not yet) and the one thing to do.
  assert.equal(envl.data.task_ok, false, 'this machine has no user manager; the test expects failed tasks');
  assert.equal(await page.$eval('#success-mark', (n) => n.classList.contains('note')), true, 'no green tick');
  assert.equal(await text(page, '#success-title'), '网登上了,自动登录还没生效');
  const view = await text(page, '#v-success');
  assert.ok(!view.includes('不用再开这个窗口'), view);
  assert.match(view, /还没生效/);
  assert.match(await text(page, '#success-note'), /systemctl --user/);
  assert.equal(await text(page, '#success-go'), '去状态页重建定时任务');
  await shot(page, 'v-success');
});

scenario('status view: network, last result, tasks; the rebuild button takes the focus', async (page) => {
  await page.click('#success-go');
  await visible(page, 'v-status');
  await page.waitForFunction(() => document.getElementById('net-state').textContent === '已在线');
  await page.waitForFunction(() => document.getElementById('task-badge').textContent === '不在岗');
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'task-rebuild');
  await page.waitForFunction(() => document.getElementById('recent-text').textContent.includes('登好了'));
  // Network changes reach a screen reader: the state line is a live region.
  assert.equal(await page.getAttribute('#net-live', 'aria-live'), 'polite');
  await shot(page, 'v-status');
});

scenario('rebuild that cannot succeed here: the Linux cause, never security software', async (page) => {
  const envl = await clickForCall(page, '#task-rebuild', 'rebuildTask');
  assert.equal(envl.ok, true, JSON.stringify(envl));
  assert.equal(envl.data.ok, false);
  await page.waitForFunction(() => document.getElementById('task-text').textContent.startsWith('重建了也没在岗'));
  assert.match(await text(page, '#task-text'), /systemctl --user status/);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'task-rebuild', 'focus stays at the button');
});

scenario('现在登录: the confirmation stays after the refresh that follows', async (page) => {
  await sim({ session: null });
  await page.click('#net-refresh');
  await page.waitForSelector('#net-login:not([hidden])');
  const envl = await clickForCall(page, '#net-login', 'login');
  assert.equal(envl.ok, true, JSON.stringify(envl));
  await page.waitForFunction(() => document.getElementById('net-state').textContent === '已在线');
  // The probe after the login has answered: wait for a later one to be sure.
  await page.click('#net-refresh');
  await page.waitForFunction(() => !document.getElementById('net-refresh').disabled);
  assert.equal(await page.isVisible('#net-done'), true, 'the confirmation vanished');
  assert.match(await text(page, '#net-done'), /^登好了 ✓/);
  assert.equal(await page.isHidden('#net-login'), true);
  await page.focus('#net-done');
  await shot(page, 'v-status-login');
});

scenario('WiFi: scan and connect from the status view', async (page) => {
  await page.click('#wifi-open');
  await page.waitForSelector('.wifi-item[data-ssid="Dorm-5G"]');
  const envl = await clickForCall(page, '.wifi-item[data-ssid="Dorm-5G"]', 'connectWifi', { busyCheck: '#wifi-scan' });
  assert.equal(envl.ok, true, JSON.stringify(envl));
  await page.waitForFunction(() => document.getElementById('wifi-msg').textContent === '已连上 Dorm-5G');
  // net:state after the connect carries the new network; it moves to the top.
  await page.waitForFunction(() => document.getElementById('net-sub').textContent.includes('WiFi Dorm-5G'));
  await page.waitForFunction(() => document.querySelector('#wifi-list .wifi-item').dataset.ssid === 'Dorm-5G');
  await shot(page, 'v-status-wifi');
  // Closing the panel takes its message along.
  await page.click('#wifi-open');
  await page.click('#wifi-open');
  assert.equal(await page.isHidden('#wifi-msg'), true);
  await page.click('#wifi-open');
});

scenario('a foreign session: taken over, and restored when the new password fails', async (page) => {
  await sim({ session: OTHER });
  await page.click('#status-creds');
  await visible(page, 'v-form');
  await fillLogin(page, UID_OK, 'wrong-again');
  const seen = page.waitForFunction(
    (m) => document.getElementById('form-progress').textContent.includes(m), masked(OTHER), { timeout: 30000 });
  const answer = page.waitForResponse(`${ORIGIN}/api/login`, { timeout: 120000 });
  await page.click('#f-submit');
  await seen; // the logout of the other account is shown as it happens
  const envl = await (await answer).json();
  assert.equal(envl.ok, false);
  assert.ok(envl.message.endsWith(';已用旧密码把网接回来了,改对再点一次'), envl.message);
  assert.equal(await text(page, '#form-alert'), envl.message);
  assert.equal((await sim()).session, UID_OK, 'the old account is back online');
  assert.equal(await storedPassword(UID_OK), PW_OK, 'the stored password changed');

  await sim({ session: OTHER });
  await page.fill('#f-pw', PW_OK);
  const ok = await clickForCall(page, '#f-submit', 'login');
  assert.equal(ok.ok, true, JSON.stringify(ok));
  await visible(page, 'v-success');
  assert.equal((await sim()).session, UID_OK, 'the own account took the session over');
});

scenario('settings: a refused value shown at its field, then a valid save', async (page) => {
  await page.click('.tab[data-view="v-settings"]');
  await visible(page, 'v-settings');
  await page.waitForFunction(() => document.getElementById('s-trigger_time').value === '07:00');
  const before = fs.readFileSync(path.join(DATA, 'config_v2.json'), 'utf8');
  await page.fill('#s-trigger_time', '25:00');
  await page.selectOption('#s-retry_seconds', '10');
  const bad = await clickForCall(page, '#settings-save', 'saveConfig');
  assert.equal(bad.ok, false);
  assert.equal(bad.code, 'SAVE_FAILED');
  assert.equal(await text(page, '#s-trigger_time-msg'), bad.message);
  assert.equal(await page.getAttribute('#s-trigger_time', 'aria-invalid'), 'true');
  assert.equal(await page.evaluate(() => document.activeElement.id), 's-trigger_time', 'focus at the refused field');
  assert.equal(fs.readFileSync(path.join(DATA, 'config_v2.json'), 'utf8'), before, 'a refused save changed the file');
  await shot(page, 'v-settings-refused');

  await page.fill('#s-trigger_time', '06:30');
  const good = await clickForCall(page, '#settings-save', 'saveConfig');
  assert.equal(good.ok, true, JSON.stringify(good));
  assert.equal(await text(page, '#s-trigger_time-msg'), '');
  const cfg = readJson('config_v2.json');
  assert.equal(cfg.trigger_time, '06:30');
  assert.equal(cfg.retry_seconds, 10);
  assert.equal(await text(page, '#settings-status'), '已保存 ✓');
  await page.evaluate(() => document.getElementById('content').scrollTo(0, 0));
  await shot(page, 'v-settings');
});

scenario('master switch off and on from the status view', async (page) => {
  await page.click('.tab[data-view="v-status"]');
  await visible(page, 'v-status');
  await page.waitForFunction(() => document.getElementById('master-sub').textContent.includes('06:30'));
  await page.focus('#master-switch');
  for (const want of [false, true]) {
    const envl = await clickForCall(page, '#master-switch', 'masterToggle');
    assert.equal(envl.ok, true, JSON.stringify(envl));
    assert.equal(envl.data.master, want);
    await page.waitForFunction((w) => document.getElementById('master-switch').getAttribute('aria-checked') === String(w), want);
    assert.equal(readJson('config_v2.json').master, want);
    if (!want) await page.waitForFunction(() => document.getElementById('task-badge').textContent === '已撤下');
    // The switch keeps the focus through the call (it is disabled meanwhile).
    await page.waitForFunction(() => !document.getElementById('master-switch').disabled);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'master-switch');
  }
});

scenario('day log: lines of a keep-online run beside the page arrive live', async (page) => {
  await page.click('.tab[data-view="v-log"]');
  await visible(page, 'v-log');
  await page.waitForSelector('.log-day');
  const shown = () => page.$$eval('.log-day:first-child .log-entry .text', (ns) => ns.map((n) => n.textContent));
  const before = await shown();
  assert.deepEqual(before, dayLog().map((e) => e.text).reverse(), 'today as stored, newest first');
  // Today was settled by the login above: let the run find it open again,
  // with the session gone.
  const state = readJson('ensure_state.json');
  state.last_settle_date = null;
  fs.writeFileSync(path.join(DATA, 'ensure_state.json'), JSON.stringify(state, null, 2));
  await sim({ session: null });
  const countBefore = dayLog().length;
  const { code, err } = await ronavi(['--ensure', '--trigger', 'calendar']);
  assert.equal(code, 0, err);
  const added = dayLog().slice(countBefore).map((e) => e.text);
  assert.ok(added.length >= 2, `the run wrote ${added.length} lines`);
  await page.waitForFunction((n) => document.querySelectorAll('.log-day:first-child .log-entry').length === n,
    before.length + added.length, { timeout: 8000 });
  assert.deepEqual((await shown()).slice(0, added.length), [...added].reverse(), 'new lines at the top of today');
  await shot(page, 'v-log');
});

scenario('second launch with ronavi://settings switches the open page', async (page) => {
  await page.click('.tab[data-view="v-status"]');
  await visible(page, 'v-status');
  const { code, err } = await ronavi(['--no-window', 'ronavi://settings']);
  assert.equal(code, 0, err);
  await visible(page, 'v-settings');
});

scenario('diagnosis runs to its verdict, steps filled in live', async (page) => {
  await page.click('.tab[data-view="v-diag"]');
  await visible(page, 'v-diag');
  const live = [];
  await page.exposeFunction('__seenStep', (s) => live.push(s));
  await page.evaluate(() => {
    const list = document.getElementById('diag-steps');
    new MutationObserver(() => {
      for (const n of list.querySelectorAll('.step.running')) window.__seenStep(n.dataset.step);
    }).observe(list, { subtree: true, attributes: true, attributeFilter: ['class'] });
  });
  const envl = await clickForCall(page, '#diag-run', 'diagnose');
  assert.equal(envl.ok, true);
  await visible(page, 'diag-verdict');
  assert.equal(await text(page, '#diag-verdict-text'), envl.data.verdict);
  const states = await page.$$eval('.step', (ns) => ns.map((n) => n.className.replace('step ', '')));
  assert.deepEqual(states, envl.data.steps.map((s) => s.state));
  const details = await page.$$eval('.step-detail', (ns) => ns.map((n) => n.textContent));
  assert.deepEqual(details, envl.data.steps.map((s) => s.detail));
  assert.ok(new Set(live).size >= 5, `steps seen running: ${[...new Set(live)]}`);
  await shot(page, 'v-diag');
});

scenario('feedback view: the counter matches what the box takes', async (page) => {
  await page.click('.tab[data-view="v-feedback"]');
  await visible(page, 'v-feedback');
  assert.equal(await page.getAttribute('#fb-what', 'maxlength'), '120');
  assert.match(await text(page, '#fb-count'), /\/ 120$/);
  await shot(page, 'v-feedback');
});

scenario('Linux: after a setup whose tasks failed, no Windows cause or place anywhere in the page', async (page) => {
  // Everything the page has shown so far is still in it (hidden views keep
  // their text); add the diagnostic text the feedback would attach.
  await page.click('#fb-preview summary');
  await page.waitForFunction(() => !document.getElementById('fb-diag-text').textContent.startsWith('正在生成'));
  const all = await page.evaluate(() => {
    const attrs = [...document.querySelectorAll('*')].flatMap((n) => [...n.attributes].map((a) => a.value));
    return document.documentElement.textContent + '\n' + attrs.join('\n');
  });
  for (const word of ['安全软件', '杀软', '凭据管理器', '设置>系统>通知', 'WebView2', 'AUMID', '信任']) {
    assert.ok(!all.includes(word), `"${word}" is in the page`);
  }
  assert.match(all, /systemctl --user/, 'the Linux cause is named');
  assert.match(all, /密钥环/, 'the Linux password store is named');
  await page.click('#fb-preview summary');
});

scenario('the last result: 今早 in the morning, 今天 after noon', async (page) => {
  const file = path.join(DATA, 'ensure_state.json');
  const saved = fs.readFileSync(file, 'utf8');
  const put = (time) => {
    const st = JSON.parse(saved);
    st.last_result = { ...(st.last_result || {}), date: today(), time, outcome: 'ok', tries: 1 };
    fs.writeFileSync(file, JSON.stringify(st, null, 2));
  };
  try {
    for (const [time, word] of [['13:43', '今天'], ['08:05', '今早']]) {
      put(time);
      await page.click('.tab[data-view="v-log"]');
      await page.click('.tab[data-view="v-status"]');
      await page.waitForFunction((t) => document.getElementById('recent-text').textContent === t, `${word} ${time} 登好了`);
    }
  } finally {
    fs.writeFileSync(file, saved);
  }
});

scenario('settings: a new operator is offered a real login at once', async (page) => {
  await page.click('.tab[data-view="v-settings"]');
  await visible(page, 'v-settings');
  await page.waitForFunction(() => document.getElementById('s-operator').value === '校园用户');
  await page.selectOption('#s-operator', '校园电信');
  const saved = await clickForCall(page, '#settings-save', 'saveConfig');
  assert.equal(saved.ok, true, JSON.stringify(saved));
  await visible(page, 's-op-verify');
  assert.match(await text(page, '#s-op-verify'), /还没用它登录过/);
  await sim({ session: null }); // offline, so the login is a real test of the operator
  const envl = await clickForCall(page, '#s-op-verify-go', 'login');
  assert.equal(envl.ok, false, 'the account has no 电信 login on the portal');
  await page.waitForSelector('#s-op-revert');
  assert.equal(await page.evaluate(() => document.activeElement.id), 's-op-revert');
  await shot(page, 'v-settings-operator');
  const back = await clickForCall(page, '#s-op-revert', 'saveConfig');
  assert.equal(back.ok, true, JSON.stringify(back));
  assert.equal(readJson('config_v2.json').operator, '校园用户');
  await page.waitForFunction(() => document.getElementById('s-op-verify').textContent.startsWith('已改回'));
});

scenario('keyboard: Tab reaches the form in order, focus is visible', async (page) => {
  await page.click('.tab[data-view="v-settings"]');
  await page.click('#s-creds');
  await visible(page, 'v-form');
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'f-sid');
  await page.focus('#f-pw');
  const order = [];
  for (let i = 0; i < 4; i++) {
    await page.keyboard.press('Tab');
    order.push(await page.evaluate(() => document.activeElement.id));
  }
  assert.deepEqual(order, ['f-pw-toggle', 'f-op', 'f-submit', 'f-cancel']);
  const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
  assert.equal(outline, 'solid', 'no visible focus');
  await page.keyboard.press('Enter'); // 返回
  await visible(page, 'v-status');
});

scenario('window: the title row asks the shell to drag; hidden in the app-mode window', async (page) => {
  const token = new URL(URL0).hash;
  const gtk = await page.context().newPage();
  await gtk.addInitScript(() => {
    window.__posted = [];
    window.webkit = { messageHandlers: { ronavi: { postMessage: (m) => window.__posted.push(m) } } };
  });
  await gtk.goto(`${ORIGIN}/${token}`);
  await visible(gtk, 'v-status');
  await gtk.mouse.move(200, 20);
  await gtk.mouse.down();
  await gtk.mouse.up();
  const box = await gtk.locator('#win-min').boundingBox();
  await gtk.mouse.click(box.x + box.width / 2, box.y + box.height / 2); // a button is no drag
  assert.deepEqual(await gtk.evaluate(() => window.__posted), [{ drag: true }]);
  await gtk.close();

  const app = await page.context().newPage();
  await app.goto(`${ORIGIN}/?shell=app${token}`);
  await visible(app, 'v-status');
  assert.equal(await app.isHidden('#titlebar'), true, 'the app-mode window has its own caption');
  assert.ok(!app.url().includes('token'));
  assert.ok(app.url().endsWith('?shell=app'));
  await app.close();
});

// A GUI process of its own (own data directory and session folder) for
// `fn(page, dataDir)`; `config` is written first when given.
async function withSecondGui(args, config, fn) {
  const run2 = fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', 'ronavi-second-'));
  const env2 = { ...process.env, XDG_RUNTIME_DIR: run2, RONAVI_DATA_DIR: path.join(run2, 'data') };
  fs.mkdirSync(env2.RONAVI_DATA_DIR);
  if (config) fs.writeFileSync(path.join(env2.RONAVI_DATA_DIR, 'config_v2.json'), JSON.stringify(config));
  const child = spawn(BIN, ['--no-window', ...args], { env: env2, stdio: ['ignore', 'pipe', 'pipe'] });
  try {
    const url = await new Promise((resolve, reject) => {
      let out = '';
      child.stdout.on('data', (d) => {
        out += d;
        if (out.includes('\n')) resolve(out.split('\n')[0]);
      });
      child.on('exit', (c) => reject(new Error(`ended with ${c}`)));
      setTimeout(() => reject(new Error('no URL line')), 10000);
    });
    const p2 = await browser.newPage({ viewport: { width: 560, height: 640 } });
    try {
      await p2.goto(url);
      await fn(p2, env2.RONAVI_DATA_DIR);
    } finally {
      await p2.close();
    }
  } finally {
    child.kill('SIGTERM');
    await new Promise((r) => (child.exitCode === null ? child.on('exit', r) : r()));
    fs.rmSync(run2, { recursive: true, force: true });
  }
}

scenario('a first launch with a deep link opens its view after start-up', async () => {
  await withSecondGui(['ronavi://settings'], null, async (p2) => {
    await visible(p2, 'v-settings');
    // Not configured there: the tabs stay hidden, the form is one click away.
    assert.equal(await p2.isHidden('#tabs'), true);
  });
});

scenario('first setup off the campus network: WiFi from the form, a long wait shown and stopped', async () => {
  const uid = '202399990000';
  // The portal's page answers, its login fails every time: the retry loop
  // waits between attempts, as with a portal that does not answer.
  await sim({ session: null, faults: { '/drcom/login': { kind: 'status', status: 500 } } });
  try {
    await withSecondGui([], { url: SIM }, async (p2, data2) => {
      await visible(p2, 'v-form');
      await p2.click('#f-wifi');
      await p2.waitForSelector('#f-wifi-slot #wifi-panel:not([hidden])');
      await p2.waitForSelector('#f-wifi-slot .wifi-item[data-ssid="Campus-WiFi"]');
      assert.equal(await p2.getAttribute('#f-wifi', 'aria-expanded'), 'true');
      await shot(p2, 'v-form-wifi');

      await fillLogin(p2, uid, 'some-pw');
      const answer = p2.waitForResponse((r) => r.url().endsWith('/api/login'), { timeout: 60000 });
      await p2.click('#f-submit');
      await p2.waitForSelector('#f-stop:not([hidden])', { timeout: 15000 });
      assert.match(await text(p2, '#form-progress'), /已等 \d+ 秒/);
      await shot(p2, 'v-form-waiting');
      const t0 = Date.now();
      await p2.click('#f-stop');
      const envl = await (await answer).json();
      assert.ok(Date.now() - t0 < 12000, `the stop took ${Date.now() - t0} ms`);
      assert.equal(envl.ok, false);
      assert.equal(envl.reason, 'cancelled', JSON.stringify(envl));
      await p2.waitForFunction(() => document.getElementById('form-alert').textContent === '已停下,这次什么都没存');
      assert.equal(await p2.isHidden('#f-stop'), true);
      assert.equal(await p2.isEnabled('#f-submit'), true);
      await p2.waitForFunction(() => document.activeElement && document.activeElement.id === 'f-submit');
      // Nothing half-stored: no password, no account in the settings.
      assert.equal(await storedPassword(uid), '');
      const cfg2 = JSON.parse(fs.readFileSync(path.join(data2, 'config_v2.json'), 'utf8'));
      assert.ok(!cfg2.uid, `uid stored: ${cfg2.uid}`);
    });
  } finally {
    await sim({ faults: { '/drcom/login': null } });
  }
});

scenario('at most four long calls in flight', async (page) => {
  const held = [];
  await page.route('**/api/rebuildTask', (route) => held.push(route));
  await page.evaluate(() => {
    window.__long = import('/js/bridge.js').then((b) => Promise.all([1, 2, 3, 4, 5, 6].map(() => b.call('rebuildTask'))));
  });
  await page.waitForTimeout(500);
  assert.equal(held.length, 4);
  const answer = { status: 200, contentType: 'application/json', body: '{"ok":true,"data":{"ok":true,"changed":false}}' };
  for (const r of held.splice(0)) await r.fulfill(answer);
  for (let i = 0; i < 50 && held.length < 2; i++) await page.waitForTimeout(100);
  assert.equal(held.length, 2);
  for (const r of held.splice(0)) await r.fulfill(answer);
  const all = await page.evaluate(() => window.__long);
  assert.equal(all.length, 6);
  await page.unroute('**/api/rebuildTask');
});

scenario('layout: the day log keeps its heading in a long day; 扫描 stays on one line', async (page) => {
  await page.click('.tab[data-view="v-log"]');
  await visible(page, 'v-log');
  await page.waitForSelector('.log-day');
  await page.evaluate(() => {
    for (let i = 0; i < 40; i++) {
      window.ronaviEmit('log:appended', { day_label: '今天', entry: { ts: '12:00:00', level: 'note', text: `第 ${i} 条` } });
    }
    const c = document.getElementById('content');
    c.scrollTop = c.scrollHeight;
  });
  const seen = await page.evaluate(() => {
    const c = document.getElementById('content').getBoundingClientRect();
    const b = document.getElementById('log-refresh').getBoundingClientRect();
    const hit = document.elementFromPoint(b.x + b.width / 2, b.y + b.height / 2);
    return b.top >= c.top - 1 && b.bottom <= c.bottom && !!hit && hit.closest('#log-refresh') !== null;
  });
  assert.equal(seen, true, 'the refresh button scrolled away');

  await page.click('.tab[data-view="v-settings"]');
  await visible(page, 'v-settings');
  const scan = await page.evaluate(() => {
    const b = document.getElementById('s-ssid-scan');
    return { h: b.getBoundingClientRect().height, w: b.getBoundingClientRect().width };
  });
  assert.ok(scan.h < 40 && scan.w > 40, `扫描 is ${scan.w}x${scan.h}`);
});

scenario('no layout overflow with long texts in any view', async (page) => {
  const long = '这是一段特别长的说明文字'.repeat(12) + 'W'.repeat(80);
  await page.evaluate((t) => {
    window.ronaviEmit('log:appended', { day_label: '今天', entry: { ts: '12:00:00', level: 'fail', text: t } });
    window.ronaviEmit('net:state', { state: 'not_logged_in', ssid: t });
    document.getElementById('form-alert').hidden = false;
    document.getElementById('form-alert').textContent = t;
  }, long);
  for (const id of ['v-status', 'v-log', 'v-settings', 'v-diag', 'v-feedback', 'v-form']) {
    await page.evaluate((v) => {
      for (const s of document.querySelectorAll('.view')) s.hidden = s.id !== v;
    }, id);
    const wide = await page.evaluate(() => {
      const c = document.getElementById('content');
      const out = [];
      if (document.documentElement.scrollWidth > 560) out.push('document');
      if (c.scrollWidth > c.clientWidth) out.push('content');
      for (const n of c.querySelectorAll('*')) {
        const r = n.getBoundingClientRect();
        if (r.width && r.right > 560.5) out.push(n.id || n.className || n.tagName);
      }
      return out;
    });
    assert.deepEqual(wide, [], `${id} overflows`);
  }
});

// ---- runner ----
browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/lib/chromium/chromium' });
const context = await browser.newContext({ viewport: { width: 560, height: 640 }, locale: 'zh-CN' });
const page = await context.newPage();
const pageErrors = [];
page.on('pageerror', (e) => pageErrors.push(e.message));
page.on('console', (m) => {
  if (m.type() === 'error') pageErrors.push(m.text());
});

let failed = 0;
for (const s of scenarios) {
  try {
    await s.fn(page);
    assert.deepEqual(pageErrors, [], 'errors in the page');
    console.log(`ok - ${s.name}`);
  } catch (e) {
    failed++;
    console.log(`FAIL - ${s.name}\n${e.stack || e}`);
    await page.screenshot({ path: path.join(SHOTS, 'failure.png') }).catch(() => {});
    break; // later scenarios stand on this one
  }
}
await browser.close();
console.log(`${scenarios.length - failed} of ${scenarios.length} browser scenarios passed (screenshots: ${SHOTS})`);
process.exit(failed ? 1 : 0);
