// v-form: first setup, and later a new student number or password. The
// password is verified on the portal before the program stores it.

import { call } from './bridge.js';
import { progressTo } from './progress.js';
import { register, session, setConfigured, show } from './router.js';
import { $, busy, fillOperators, say } from './ui.js';

const sid = $('f-sid');
const pw = $('f-pw');
const op = $('f-op');
const submit = $('f-submit');
const cancel = $('f-cancel');
const alertBox = $('form-alert');
const progress = $('form-progress');
const toggle = $('f-pw-toggle');
const suggest = $('f-sid-suggest');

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

$('login-form').addEventListener('submit', (e) => {
  e.preventDefault();
  if (running) return;
  say(alertBox, '');
  if (!pw.value) {
    say(alertBox, '先填密码', 'error');
    pw.focus();
    return;
  }
  running = true;
  progress.textContent = '正在查看网络…';
  progressTo((t) => (progress.textContent = t));
  busy(submit, async () => {
    const env = await call('login', { sid: sid.value.trim(), password: pw.value, operator: op.value });
    progressTo(null);
    progress.textContent = '';
    if (env.ok) {
      pw.value = '';
      sid.value = '';
      setConfigured(true);
      show('v-success', { result: env.data });
    } else {
      say(alertBox, env.message, 'error');
      (sid.value.trim() || session.configured ? pw : sid).focus();
    }
  }, sid, pw, op, cancel, toggle).finally(() => {
    running = false;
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
