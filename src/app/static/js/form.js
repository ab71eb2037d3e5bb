// v-form: first setup, and later a new student number or password. The
// password is verified on the portal before the program stores it.

import { call } from './bridge.js';
import { progressTo } from './progress.js';
import { register, session, setConfigured, show } from './router.js';
import { $, busy, fillOperators, say } from './ui.js';
import { netState } from './status.js';

const sid = $('f-sid');
const pw = $('f-pw');
const op = $('f-op');
const submit = $('f-submit');
const cancel = $('f-cancel');
const alertBox = $('form-alert');
const progress = $('form-progress');
const toggle = $('f-pw-toggle');
const suggest = $('f-sid-suggest');
const stop = $('f-stop');

// A long wait offers "不等了" after this long.
const STOP_AFTER_MS = 3000;

let running = false;
fillOperators(op, '');

function setMode() {
  const first = !session.configured;
  $('form-title').textContent = first ? '开启每日自动登录' : '改学号或密码';
  $('form-lead').textContent = first
    ? '填一次学号和密码,以后每天早上若纳替你登录校园网。'
    : '新密码会先在校园网上登一次,对了才换掉旧的;不对的话旧账号会被接回来。';
  submit.textContent = first ? '开启每日自动登录' : '验证并保存';
  sid.placeholder = first ? '例如 2023123456' : '留空就用现在的学号';
  cancel.hidden = first;
}

async function prefill() {
  const cfg = await call('getConfig');
  if (cfg.ok && !running) fillOperators(op, cfg.data.operator);
  if (!session.configured) return;
  // Changing: an empty number keeps the current one; offer the known one.
  const who = await call('identify');
  if (!who.ok || !who.data.uid || running || sid.value) return;
  const online = who.data.source === 'chkstatus';
  suggest.textContent = `${online ? '填入线上在用的学号' : '填入现在的学号'} ${who.data.uid}`;
  suggest.dataset.uid = who.data.uid;
  suggest.hidden = false;
}

suggest.addEventListener('click', () => {
  sid.value = suggest.dataset.uid || '';
  suggest.hidden = true;
  pw.focus();
});

toggle.addEventListener('click', () => {
  const showing = pw.type === 'text';
  pw.type = showing ? 'password' : 'text';
  toggle.setAttribute('aria-pressed', showing ? 'false' : 'true');
  const label = showing ? '显示密码' : '隐藏密码';
  toggle.setAttribute('aria-label', label);
  toggle.title = label;
  toggle.querySelector('use').setAttribute('href', showing ? '#i-eye' : '#i-eye-off');
});

cancel.addEventListener('click', () => show('v-status'));

// The field a student has to fill first, or null.
function missingField() {
  if (!sid.value.trim() && !session.configured) return [sid, '先填学号'];
  if (!pw.value) return [pw, sid.value.trim() || session.configured ? '先填密码' : '先填学号和密码'];
  return null;
}

// What the login is waiting for, in words, with the seconds so far: a
// portal that does not answer is a wait, not a hang.
function waitingText(phase, since) {
  const secs = Math.floor((Date.now() - since) / 1000);
  const server = netState().server;
  const base = phase || (server ? `正在等认证服务器 ${server} 回话…` : '正在等认证服务器回话…');
  return secs >= 2 ? `${base}(已等 ${secs} 秒)` : base;
}

stop.addEventListener('click', async () => {
  stop.disabled = true;
  stop.textContent = '正在停下…';
  progress.textContent = '正在停下:在途的这一次请求会先做完。';
  await call('loginCancel');
});

$('login-form').addEventListener('submit', (e) => {
  e.preventDefault();
  if (running) return;
  say(alertBox, '');
  const missing = missingField();
  if (missing) {
    say(alertBox, missing[1], 'error');
    missing[0].focus();
    return;
  }
  running = true;
  const since = Date.now();
  let phase = '';
  const paint = () => {
    if (!stop.disabled) progress.textContent = waitingText(phase, since);
    if (Date.now() - since >= STOP_AFTER_MS) stop.hidden = false;
  };
  paint();
  const ticker = setInterval(paint, 1000);
  progressTo((t) => {
    // The probe's own words say less than what it waits for.
    phase = t === '正在查看网络…' ? '' : t;
    paint();
  });
  let focusTo = null;
  busy(submit, async () => {
    const env = await call('login', { sid: sid.value.trim(), password: pw.value, operator: op.value });
    progressTo(null);
    progress.textContent = '';
    if (env.ok) {
      pw.value = '';
      sid.value = '';
      setConfigured(true);
      show('v-success', { result: env.data });
    } else if (env.reason === 'cancelled') {
      say(alertBox, env.message, 'note');
      focusTo = submit;
    } else {
      say(alertBox, env.message, 'error');
      focusTo = sid.value.trim() || session.configured ? pw : sid;
    }
  }, sid, pw, op, cancel, toggle).finally(() => {
    clearInterval(ticker);
    stop.hidden = true;
    stop.disabled = false;
    stop.textContent = '不等了';
    running = false;
    // Only now are the fields enabled again and can take the focus.
    if (focusTo) focusTo.focus();
  });
});

register('v-form', {
  show() {
    if (running) return;
    say(alertBox, '');
    suggest.hidden = true;
    setMode();
    prefill();
    setTimeout(() => sid.focus(), 0);
  },
});
