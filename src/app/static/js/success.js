// v-success: what a login from the form achieved, in plain words.

import { call } from './bridge.js';
import { register, session, show } from './router.js';
import { $, dayWord, el, say } from './ui.js';

const facts = $('success-facts');
const note = $('success-note');

function fact(term, value, cls) {
  facts.append(el('dt', { text: term }), el('dd', { text: value, class: cls }));
}

let tasksMissing = false;

function taskFact(taskOk) {
  tasksMissing = taskOk === false;
  $('success-go').textContent = tasksMissing ? '去状态页重建定时任务' : '查看状态';
  if (taskOk === true) fact('每日自动登录', '已生效 ✓', 'ok');
  else if (taskOk === false) {
    fact('每日自动登录', '还没生效', 'fail');
    say(note, `定时任务没建成,明早不会自动登录。${session.words.task_fix}`, 'note');
  }
}

// Logged in now, automation not working: no green tick for the whole.
function markPartial() {
  const mark = $('success-mark');
  mark.className = 'success-mark note';
  mark.querySelector('use').setAttribute('href', '#i-info');
}

function render(r) {
  facts.replaceChildren();
  say(note, '');
  const mark = $('success-mark');
  mark.className = 'success-mark';
  mark.querySelector('use').setAttribute('href', '#i-check');
  if (r.result === 'stored') {
    mark.classList.add('note');
    mark.querySelector('use').setAttribute('href', '#i-clock');
    $('success-title').textContent = '密码先存下了';
    $('success-lead').textContent = r.reason === 'before_open'
      ? '还没到校园网开门时间(06:50),明早开门后第一次自动登录会真正验证它。'
      : '密码已存下,下一次自动登录会真正验证它。';
  } else if (r.result === 'already') {
    $('success-title').textContent = '本来就在线';
    $('success-lead').textContent = '这台电脑已经登着校园网,不用再登一次。';
  } else if (r.task_ok === false) {
    markPartial();
    $('success-title').textContent = '网登上了,自动登录还没生效';
    $('success-lead').textContent = '密码对,这台电脑现在已登上校园网;只是每天早上的自动登录还没建好。';
  } else {
    $('success-title').textContent = '登好了,自动登录已开启';
    $('success-lead').textContent = '以后每天早上若纳会替你登录,不用再开这个窗口。';
  }
  if (r.uid) fact('学号', r.uid);
  fact('密码', r.verified ? '校园网验证通过 ✓' : '还没验证', r.verified ? 'ok' : 'note');
  taskFact(r.task_ok);
  if (typeof r.attempts === 'number' && r.attempts > 0) fact('登录请求', `${r.attempts} 次`);
}

// Opened by a launch route without a login just made: tell what is known.
async function renderKnown() {
  facts.replaceChildren();
  say(note, '');
  const mark = $('success-mark');
  mark.className = 'success-mark';
  mark.querySelector('use').setAttribute('href', '#i-check');
  $('success-title').textContent = '若纳在岗';
  $('success-lead').textContent = '';
  const [recent, tasks] = await Promise.all([call('recentResult'), call('taskStatus')]);
  if (recent.ok && recent.data.outcome === 'ok') {
    $('success-lead').textContent = `${dayWord(recent.data.when, recent.data.time) || ''} ${recent.data.time || ''} 已经自动登好了。`.trim();
  } else if (recent.ok) {
    $('success-lead').textContent = '最近一次自动登录的结果在状态页。';
  } else {
    say(note, recent.message, 'error');
  }
  if (recent.ok) fact('密码', recent.data.verified ? '校园网验证通过 ✓' : '还没验证', recent.data.verified ? 'ok' : 'note');
  if (tasks.ok) {
    if (tasks.data.note === 'off') fact('每日自动登录', '总开关关着', 'note');
    else taskFact(!!tasks.data.ok);
    if (tasks.data.note !== 'off' && !tasks.data.ok) {
      markPartial();
      $('success-title').textContent = '网登着,自动登录还没生效';
    }
  }
}

$('success-go').addEventListener('click', () => {
  show('v-status', { focus: !tasksMissing });
  // The one thing to do: the rebuild button, once the task state is in.
  if (tasksMissing) focusRebuild();
});

async function focusRebuild() {
  for (let i = 0; i < 40; i++) {
    const b = $('task-rebuild');
    if (!b.hidden) {
      b.focus();
      return;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  $('status-title').focus();
}

register('v-success', {
  show(opts) {
    tasksMissing = false;
    $('success-go').textContent = '查看状态';
    if (opts.result) render(opts.result);
    else renderKnown();
  },
});
