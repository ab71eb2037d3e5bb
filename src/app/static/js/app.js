// Start-up: token, event stream, the quiet check (probe and taskStatus
// only) and the first view; then launch objects, title row and tabs.

import { call, connectEvents, routingFinished, takeToken } from './bridge.js';
import { OPEN_ROUTES, register, session, setConfigured, setWords, show } from './router.js';
import { $, busy, say } from './ui.js';
import { setNet } from './status.js';
import { initUpdates } from './update.js';
import './form.js';
import './success.js';
import './settings.js';
import './daylog.js';
import './diag.js';
import './feedback.js';

// The Windows app-mode window draws its own caption.
if (new URLSearchParams(location.search).get('shell') === 'app') {
  document.body.classList.add('app-shell');
}

// ---- title row ----
$('titlebar').addEventListener('mousedown', (e) => {
  if (e.button !== 0 || e.target.closest('button')) return;
  const handler = window.webkit?.messageHandlers?.ronavi;
  if (handler) {
    e.preventDefault();
    handler.postMessage({ drag: true });
  }
});
$('win-min').addEventListener('click', () => call('winMinimize'));
$('win-close').addEventListener('click', () => call('winClose'));

for (const tab of document.querySelectorAll('.tab')) {
  tab.addEventListener('click', () => show(tab.dataset.view, { focus: false }));
}

// ---- launch objects ----
function applyLaunchObject({ view, open_route: route }) {
  let target = null;
  if (route && OPEN_ROUTES.includes(route)) target = route;
  else if (view === 'settings') target = 'v-settings';
  else if (view === 'creds') target = 'v-form';
  else if (view === 'main') target = 'v-status';
  if (!target) return;
  // Before first setup only the form and the settings make sense.
  if (!session.configured && (target === 'v-status' || target === 'v-success')) target = 'v-form';
  show(target);
}

// ---- start-up ----
register('v-boot', {});

async function quietCheck() {
  say($('boot-alert'), '');
  $('boot-retry').hidden = true;
  $('boot-text').textContent = '正在查看网络…';
  const env = await call('probe');
  if (!env.ok) {
    $('boot-text').textContent = '';
    say($('boot-alert'), env.message, 'error');
    $('boot-retry').hidden = false;
    return false;
  }
  setWords(env.data.words);
  setConfigured(env.data.configured);
  setNet(env.data.net);
  // The status view asks taskStatus itself when it shows.
  show(session.configured ? 'v-status' : 'v-form', { focus: false });
  return true;
}

$('boot-retry').addEventListener('click', (e) => busy(e.currentTarget, async () => {
  if (await quietCheck()) routingFinished(applyLaunchObject);
}));

async function start() {
  if (!takeToken()) {
    $('boot-text').textContent = '';
    say($('boot-alert'), '这个页面要从若纳的窗口里打开。请关掉它,重新打开若纳。', 'error');
    return;
  }
  connectEvents();
  initUpdates();
  if (await quietCheck()) routingFinished(applyLaunchObject);
}

start();
