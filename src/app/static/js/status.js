// v-status: the network, the last automatic login, the master switch and
// the scheduled tasks, and WiFi scan and connect.

import { call, on } from './bridge.js';
import { progressTo } from './progress.js';
import { currentView, register, session, show } from './router.js';
import { $, busy, dayWord, el, say, setSwitch, signalBars, SIGNAL_TEXT, switchOn } from './ui.js';

const NET_WORDS = {
  logged_in: '已在线',
  not_logged_in: '还没登录校园网',
  unreachable: '够不着校园网',
  waiting: '网络还没就绪',
};

const net = { state: null, ssid: null, server: '', at: 0 };
let config = null;
let connecting = false;

// ---- network ----
export function setNet(n) {
  if (!n) return;
  if (typeof n.state === 'string') net.state = n.state;
  if ('ssid' in n) net.ssid = n.ssid || null;
  if (typeof n.server === 'string') net.server = n.server;
  net.at = Date.now();
  renderNet();
}

// Text is replaced only when it changes: the card is a live region, and a
// screen reader announces each change of the network once.
function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

export function netState() {
  return net;
}

function renderNet() {
  $('net-dot').className = 'state-dot ' + (net.state || '');
  setText($('net-state'), NET_WORDS[net.state] || '—');
  const parts = [];
  parts.push(net.ssid ? `WiFi ${net.ssid}` : '有线或未识别的网络');
  if (net.server) parts.push(`认证服务器 ${net.server}`);
  setText($('net-sub'), parts.join(' · '));
  const login = $('net-login');
  const canLogin = session.configured && net.state === 'not_logged_in';
  // The button is about to go while it has the focus: the focus moves to
  // the network line, which a keyboard user can read on.
  if (!canLogin && !login.hidden && document.activeElement === login) $('net-refresh').focus();
  login.hidden = !canLogin;
  if (net.state !== 'logged_in') say($('net-done'), '');
  renderWifiRows();
}

// The connected network first, then as scanned (strongest first).
function renderWifiRows() {
  const rows = [...list.querySelectorAll('li')].filter((li) => li.querySelector('.wifi-item'));
  for (const li of rows) {
    const item = li.querySelector('.wifi-item');
    const cur = item.dataset.ssid === net.ssid;
    item.classList.toggle('current', cur);
    item.querySelector('.tag').textContent = cur ? '已连接' : SIGNAL_TEXT[item.dataset.signal] || '';
    item.setAttribute('aria-label', cur ? `${item.dataset.ssid},已连接` : `连接 ${item.dataset.ssid},${SIGNAL_TEXT[item.dataset.signal] || ''}`);
  }
  const cur = rows.find((li) => li.querySelector('.wifi-item').dataset.ssid === net.ssid);
  if (cur && list.firstElementChild !== cur) list.prepend(cur);
}

async function probe() {
  const env = await call('probe');
  if (env.ok) {
    setNet(env.data.net);
    say($('net-alert'), '');
  } else say($('net-alert'), env.message, 'error');
  return env;
}

$('net-refresh').addEventListener('click', (e) => busy(e.currentTarget, probe));

$('net-login').addEventListener('click', (e) => {
  say($('net-alert'), '');
  say($('net-done'), '');
  const line = $('net-progress');
  progressTo((t) => (line.textContent = t));
  busy(e.currentTarget, async () => {
    const env = await call('login');
    progressTo(null);
    line.textContent = '';
    if (!env.ok) {
      say($('net-alert'), env.message, 'error');
      return;
    }
    const d = env.data;
    const done = $('net-done');
    // Its own line, which the refresh below leaves alone; the button goes
    // once the network shows as online, so the focus lands on this line.
    say(done, d.result === 'already' ? '本来就在线 ✓' : `登好了 ✓(${d.attempts} 次请求)`, 'ok');
    done.className = 'done';
    setNet({ state: 'logged_in' });
    done.focus();
    await probe();
    refreshRecent();
  });
});

$('status-creds').addEventListener('click', () => show('v-form'));

// ---- WiFi ----
// One panel, shown in the status view or, before first setup, in the form
// (a student off the campus network must reach it from there).
const panel = $('wifi-panel');
const list = $('wifi-list');
const wifiMsg = $('wifi-msg');
let wifiToggle = $('wifi-open');

function openWifi(open) {
  panel.hidden = !open;
  for (const b of [$('wifi-open'), $('f-wifi')]) b.setAttribute('aria-expanded', 'false');
  wifiToggle.setAttribute('aria-expanded', open ? 'true' : 'false');
  if (!open) say(wifiMsg, '');
  if (open && !list.childElementCount) scan();
}

// Moves the panel under `slot` with `toggle` as its button.
export function mountWifi(slot, toggle) {
  if (panel.parentElement !== slot) {
    slot.append(panel);
    openWifi(false);
  }
  wifiToggle = toggle;
}

export function showWifi() {
  openWifi(true);
}

$('wifi-open').addEventListener('click', () => openWifi(panel.hidden));
$('f-wifi').addEventListener('click', () => {
  mountWifi($('f-wifi-slot'), $('f-wifi'));
  openWifi(panel.hidden);
});
$('wifi-scan').addEventListener('click', () => scan());

async function scan() {
  const btn = $('wifi-scan');
  await busy(btn, async () => {
    say(wifiMsg, '');
    list.replaceChildren(el('li', { class: 'wifi-empty', text: '正在扫描附近的网络…' }));
    const env = await call('scanWifi');
    list.replaceChildren();
    if (!env.ok) {
      list.append(el('li', { class: 'wifi-empty', text: '没扫到。' }));
      say(wifiMsg, env.message, 'error');
      return;
    }
    if (!env.data.networks.length) {
      list.append(el('li', { class: 'wifi-empty', text: '附近没有可见的 WiFi。' }));
      return;
    }
    for (const n of env.data.networks) {
      const item = el('button', {
        type: 'button',
        class: 'wifi-item',
        dataset: { ssid: n.ssid, signal: n.signal },
        'aria-label': `连接 ${n.ssid},${SIGNAL_TEXT[n.signal] || ''}`,
        onclick: () => connect(n.ssid, item),
      }, signalBars(n.signal), el('span', { class: 'ssid', text: n.ssid }), el('span', { class: 'tag' }));
      list.append(el('li', {}, item));
    }
    renderWifiRows();
  });
}

async function connect(ssid, item) {
  if (connecting) return;
  connecting = true;
  say(wifiMsg, '');
  const line = $('wifi-progress');
  line.textContent = `正在连接 ${ssid}…`;
  progressTo((t) => (line.textContent = t === '正在连接 WiFi…' ? `正在连接 ${ssid}…` : t));
  const others = [...list.querySelectorAll('.wifi-item'), $('wifi-scan')].filter((b) => b !== item);
  await busy(item, async () => {
    const env = await call('connectWifi', { ssid });
    progressTo(null);
    line.textContent = '';
    if (env.ok) say(wifiMsg, `已连上 ${env.data.ssid}`, 'ok');
    else say(wifiMsg, env.message, 'error');
  }, ...others);
  connecting = false;
}

// ---- last automatic login ----
const VAULT_WORDS = {
  rebuilding: '凭据库正在自我修复',
  degraded: '凭据库降级中(备份接管,不影响自动登录)',
  failed: '凭据库与备份都不可用,自动登录会失败',
};

async function refreshRecent() {
  const env = await call('recentResult');
  const main = $('recent-text');
  const sub = $('recent-sub');
  main.className = 'recent';
  if (!env.ok) {
    main.textContent = env.message;
    main.classList.add('fail');
    sub.textContent = '';
    return;
  }
  const r = env.data;
  const when = [dayWord(r.when, r.time), r.time].filter(Boolean).join(' ');
  const words = {
    ok: ['登好了', 'ok'],
    fail: ['没登上', 'fail'],
    silent: ['没登上(假期静默,没打扰你)', 'note'],
    throttled: ['被校园网要求稍等,没登上', 'note'],
  }[r.outcome];
  if (r.outcome === 'none' || !r.outcome) {
    main.textContent = '还没有自动登录的记录';
  } else if (words) {
    main.textContent = when ? `${when} ${words[0]}` : words[0];
    main.classList.add(words[1]);
  } else {
    main.textContent = when ? `${when} · ${r.outcome}` : r.outcome;
  }
  const extra = [];
  if (r.outcome !== 'none' && r.tries > 0) extra.push(`试了 ${r.tries} 次`);
  if (session.configured) extra.push(r.verified ? '密码已通过校园网验证' : '密码还没经过校园网验证');
  if (VAULT_WORDS[r.vault_state]) extra.push(VAULT_WORDS[r.vault_state]);
  sub.textContent = extra.join(' · ');
}

// ---- master switch and tasks ----
const master = $('master-switch');

function renderMaster(cfg) {
  if (!cfg) return;
  setSwitch(master, cfg.master !== false);
  const t = cfg.trigger_time || '07:00';
  if (cfg.master === false) {
    $('master-sub').textContent = '若纳现在不会自动登录。';
    return;
  }
  const bits = [`每天 ${t} 前登好`];
  if (cfg.boot_login) bits.push('开机登录');
  if (cfg.wake_login) bits.push('唤醒登录');
  if (cfg.patrol_enabled) bits.push(`每 ${cfg.patrol_minutes} 分钟巡检`);
  $('master-sub').textContent = bits.join(' · ');
}

function setTasks(kind, text) {
  const badge = $('task-badge');
  const words = { ok: '在岗', fail: '不在岗', off: '已撤下', unknown: '—' };
  badge.textContent = words[kind];
  badge.className = 'badge ' + (kind === 'ok' ? 'ok' : kind === 'fail' ? 'fail' : '');
  $('task-text').textContent = text;
  $('task-rebuild').hidden = kind !== 'fail';
}

// What each task does, in the words of the settings.
const TASK_LABELS = { Ronavi: '每日登录', 'Ronavi-Boot': '开机登录', 'Ronavi-Wake': '唤醒登录', 'Ronavi-Patrol': '白天巡检' };
function taskLabel(name) {
  return TASK_LABELS[name] || name;
}

function renderTaskStatus(d) {
  if (d.note === 'off') {
    setTasks('off', '总开关关着,定时任务都撤下了。');
    return;
  }
  let text;
  if (d.ok) {
    const main = (d.tasks || []).find((t) => t.name === 'Ronavi');
    text = main && main.last_run ? `定时任务都在岗 · 上次运行 ${main.last_run}` : '定时任务都在岗。';
  } else {
    text = '定时任务不在岗,每天的自动登录不会发生。';
  }
  if (d.degraded && d.degraded.length) {
    text += `其中${d.degraded.map(taskLabel).join('、')}屡建不上,已停止自动重试;点“点此重建”再试。`;
  }
  setTasks(d.ok ? 'ok' : 'fail', text);
}

// The reconnect on a network's return: shown while the master switch wants it.
function renderNetworkTrigger(d) {
  $('net-trigger-row').hidden = !d.wanted;
  if (!d.wanted) return;
  const badge = $('net-trigger-badge');
  badge.textContent = d.ok ? '在岗' : '不在岗';
  badge.className = 'badge ' + (d.ok ? 'ok' : 'fail');
  $('net-trigger-text').textContent = d.ok
    ? '断网恢复即重连:网络一回来就检查登录。'
    : '断网恢复即重连没装上,可以点「点此重建」再试。';
  if (!d.ok) $('task-rebuild').hidden = false;
}

async function refreshNetworkTrigger() {
  if (!session.configured) {
    $('net-trigger-row').hidden = true;
    return;
  }
  const env = await call('networkTriggerStatus');
  if (env.ok) renderNetworkTrigger(env.data);
}

async function refreshTasks() {
  if (!session.configured) {
    setTasks('unknown', '完成首次开启后会建好定时任务。');
    await refreshNetworkTrigger();
    return;
  }
  const env = await call('taskStatus');
  if (env.ok) {
    say($('task-alert'), '');
    renderTaskStatus(env.data);
  } else say($('task-alert'), env.message, 'error');
  await refreshNetworkTrigger();
}

async function refreshConfig() {
  const env = await call('getConfig');
  if (env.ok) {
    config = env.data;
    renderMaster(config);
  } else say($('task-alert'), env.message, 'error');
}

master.addEventListener('click', () => {
  const want = !switchOn(master);
  say($('task-alert'), '');
  $('task-progress').textContent = want ? '正在建定时任务…' : '正在撤下定时任务…';
  busy(master, async () => {
    const env = await call('masterToggle', { on: want });
    $('task-progress').textContent = '';
    if (!env.ok) {
      say($('task-alert'), env.message, 'error');
      return;
    }
    if (config) config.master = env.data.master;
    renderMaster(config || { master: env.data.master });
    await refreshTasks();
  });
});

$('task-rebuild').addEventListener('click', (e) => {
  say($('task-alert'), '');
  $('task-progress').textContent = '正在重建定时任务…';
  busy(e.currentTarget, async () => {
    const env = await call('rebuildTask');
    $('task-progress').textContent = '';
    if (!env.ok) {
      say($('task-alert'), env.message, 'error');
      return;
    }
    if (env.data.ok) setTasks('ok', '重建好了,定时任务都在岗。');
    else setTasks('fail', `重建了也没在岗。${session.words.task_fix}`);
    await refreshNetworkTrigger();
  }, master);
});

// ---- events ----
on('net:state', (p) => setNet({ state: p.state, ssid: p.ssid }));

on('schedule:changed', (p) => {
  if (config) {
    config.master = p.master;
    config.trigger_time = p.trigger_time;
  }
  renderMaster(config || p);
  // Without task_ok the event says nothing about the tasks.
  if (!('task_ok' in p)) return;
  if (p.master === false) $('net-trigger-row').hidden = true;
  if (p.master === false) setTasks('off', '总开关关着,定时任务都撤下了。');
  else if (p.task_ok) setTasks('ok', '定时任务都在岗。');
  else setTasks('fail', '定时任务不在岗,每天的自动登录不会发生。');
});

let recentTimer = 0;
on('log:appended', () => {
  // A run just wrote to the day log: its result follows shortly.
  clearTimeout(recentTimer);
  recentTimer = setTimeout(() => {
    if (currentView() === 'v-status') refreshRecent();
  }, 800);
});

register('v-status', {
  show() {
    mountWifi($('wifi-home'), $('wifi-open'));
    renderNet();
    refreshRecent();
    refreshConfig();
    refreshTasks();
    // The start-up probe is fresh; later visits look again.
    if (Date.now() - net.at > 30000) probe();
  },
});
