// The update banner (#update-banner): one check at start-up, then the
// download with its progress (update_progress events), the install (refused
// inside the quiet window around the daily login, with the reason shown)
// and skipping a version.

import { call, on } from './bridge.js';
import { $, el } from './ui.js';

const banner = () => $('update-banner');
let info = null;
let phase = 'idle';  // idle, downloading, verifying, ready, failed

function msg(text) {
  const m = banner().querySelector('.ub-msg');
  if (m) m.textContent = text || '';
}

function bar(pct) {
  let b = banner().querySelector('.ub-bar');
  if (!b) {
    b = el('div', { class: 'ub-bar', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100' }, el('i'));
    banner().querySelector('.ub-msg').before(b);
  }
  b.classList.toggle('indeterminate', pct < 0);
  b.firstChild.style.width = pct < 0 ? '' : pct + '%';
  if (pct >= 0) b.setAttribute('aria-valuenow', String(pct));
}

function button(text, onclick, primary) {
  return el('button', { type: 'button', class: 'btn small' + (primary ? ' primary' : ''), text, onclick });
}

function render() {
  const b = banner();
  if (!info || info.state === 'current') {
    b.hidden = true;
    return;
  }
  b.className = 'update-banner' + (info.state === 'urgent' ? ' urgent' : '');
  const size = info.size_mb ? ` · ${info.size_mb} MB` : '';
  let title;
  if (info.state === 'urgent') title = `必须更新到 ${info.latest}${size}:当前版本太旧`;
  else if (info.state === 'skipped') title = `已跳过 ${info.latest}${size}`;
  else title = `新版本 ${info.latest}${size}`;
  const actions = el('span', { class: 'ub-actions' });
  if (phase === 'ready') actions.append(button('安装', install, true));
  else if (phase !== 'downloading' && phase !== 'verifying') {
    actions.append(button(info.state === 'skipped' ? '仍然更新' : '立即更新', start, true));
    if (info.state === 'available') actions.append(button('跳过此版本', skip));
  }
  b.replaceChildren(
    el('div', { class: 'ub-row' }, el('span', { class: 'ub-title', text: title }), actions),
    el('div', { class: 'ub-msg', 'aria-live': 'polite' }),
  );
  if (info.notes && phase === 'idle') msg(info.notes);
  if (info.in_quiet_window && phase === 'idle') msg(info.quiet_reason);
  b.hidden = false;
}

async function start() {
  phase = 'downloading';
  render();
  bar(0);
  msg('正在下载…');
  const env = await call('startUpdate');
  if (!env.ok) {
    phase = 'failed';
    render();
    msg(env.message);
  }
}

async function install() {
  const env = await call('installUpdate');
  if (!env.ok) {
    msg(env.message);
    return;
  }
  msg('安装程序已启动,若纳即将关闭');
  setTimeout(() => call('winClose'), 800);
}

async function skip() {
  const env = await call('skipUpdate');
  if (!env.ok) {
    msg(env.message);
    return;
  }
  info.state = 'skipped';
  banner().hidden = true;
}

on('update_progress', (p) => {
  if (!info) info = { state: 'available', latest: p.ver, size_mb: 0 };
  if (p.phase === 'downloading') {
    if (phase !== 'downloading') {
      phase = 'downloading';
      render();
    }
    bar(p.pct);
    msg(p.pct < 0 ? '正在下载…' : `正在下载 ${p.pct}%`);
  } else if (p.phase === 'verifying') {
    phase = 'verifying';
    bar(100);
    msg('正在校验安装包…');
  } else if (p.phase === 'ready') {
    phase = 'ready';
    render();
    msg('下载好了,点“安装”开始');
  } else if (p.phase === 'failed') {
    phase = 'failed';
    render();
    const why = {
      sha256_mismatch: '安装包校验没通过,已删掉,可以再试一次',
      signature_invalid: '安装包的发布签名对不上,已删掉,不会安装',
    };
    msg(why[p.reason] || '下载没成功,可以再试一次');
  }
});

export async function initUpdates() {
  const env = await call('checkUpdate');
  if (!env.ok) return;
  info = env.data;
  render();
}
