// v-diag: the six-step check-up, filled in live from diag:progress. It runs
// only on the user's click: its third step may log in.

import { call, on } from './bridge.js';
import { progressTo } from './progress.js';
import { register, show } from './router.js';
import { $, busy, el, icon } from './ui.js';
import { showWifi } from './status.js';

const STEPS = [
  { key: 'network', label: '网络连通' },
  { key: 'server', label: '认证服务器' },
  { key: 'credential', label: '凭据验证' },
  { key: 'task', label: '定时任务' },
  { key: 'app', label: '程序自身' },
  { key: 'notify', label: '通知自检' },
];
const STATE_WORD = { running: '检查中', ok: '正常', fail: '有问题', skip: '跳过' };
const ACTIONS = {
  net_down: ['去连 WiFi', () => { show('v-status'); showWifi(); }],
  login: ['去改密码', () => show('v-form')],
  task_blocked: ['去重建任务', () => show('v-status')],
  app_fault: ['去反馈', () => show('v-feedback')],
};

const list = $('diag-steps');
const runBtn = $('diag-run');
let running = false;

function stepNode(i, s) {
  return el('li', { class: 'step pending', dataset: { step: String(i + 1) } },
    el('span', { class: 'mark', 'aria-hidden': 'true', text: String(i + 1) }),
    el('div', { class: 'step-body' },
      el('div', { class: 'step-label', text: s.label }),
      el('div', { class: 'step-detail', text: '等待' })),
    el('span', { class: 'sr-only state-word', text: '未开始' }));
}

function reset() {
  list.replaceChildren(...STEPS.map((s, i) => stepNode(i, s)));
  $('diag-verdict').hidden = true;
}

function setStep(n, state, detail) {
  const node = list.querySelector(`[data-step="${n}"]`);
  if (!node) return;
  node.className = 'step ' + state;
  const mark = node.querySelector('.mark');
  mark.replaceChildren();
  if (state === 'ok') mark.append(icon('check'));
  else if (state === 'fail') mark.append(icon('cross'));
  else if (state === 'skip') mark.append(icon('skip'));
  node.querySelector('.step-detail').textContent = detail || '';
  node.querySelector('.state-word').textContent = STATE_WORD[state] || '';
}

function verdict(text, exit) {
  const box = $('diag-verdict');
  box.hidden = false;
  box.className = 'card verdict ' + (exit === 'ok' ? 'ok' : 'bad');
  $('diag-verdict-text').textContent = text;
  const btn = $('diag-action');
  const act = ACTIONS[exit];
  btn.hidden = !act;
  if (act) {
    btn.textContent = act[0];
    btn.onclick = act[1];
  }
  box.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
}

on('diag:progress', (p) => {
  if (!running) return;
  setStep(p.step, p.state, p.detail);
});

runBtn.addEventListener('click', () => {
  if (running) return;
  running = true;
  reset();
  runBtn.textContent = '正在诊断…';
  // A throttled login in step 3 says so through login:progress.
  progressTo((t) => {
    const node = list.querySelector('.step.running .step-detail');
    if (node) node.textContent = t;
  });
  busy(runBtn, async () => {
    const env = await call('diagnose');
    progressTo(null);
    if (!env.ok) {
      verdict(env.message, 'bad');
      return;
    }
    // The answer is the record: it also fills steps whose events were missed.
    for (const s of env.data.steps || []) {
      const i = STEPS.findIndex((x) => x.key === s.key);
      if (i >= 0) setStep(i + 1, s.state, s.detail);
    }
    for (const node of list.querySelectorAll('.step.running, .step.pending')) {
      setStep(node.dataset.step, 'skip', '没有查');
    }
    verdict(env.data.verdict, env.data.exit);
  }).finally(() => {
    running = false;
    runBtn.textContent = '再查一次';
  });
});

reset();

register('v-diag', {
  show() {},
});
