// Which view is on screen, and the little the views share.

import { $ } from './ui.js';

export const VIEWS = ['v-boot', 'v-form', 'v-success', 'v-status', 'v-settings', 'v-log', 'v-diag', 'v-feedback'];
// Views a launch may open by route.
export const OPEN_ROUTES = ['v-form', 'v-status', 'v-success', 'v-feedback'];

// configured: first setup done (a student number with a stored password).
// words: the platform's own names (probe's `words`: vault_name, task_fix).
export const session = { configured: false, words: { vault_name: '', task_fix: '' } };

export function setWords(w) {
  if (!w || typeof w !== 'object') return;
  for (const k of Object.keys(session.words)) if (typeof w[k] === 'string') session.words[k] = w[k];
  const hint = $('form-hint');
  if (hint) {
    hint.textContent = session.words.vault_name
      ? `密码先在校园网上真登一次,对了才存进${session.words.vault_name};不写进任何文件。`
      : '密码先在校园网上真登一次,对了才存下;不写进任何文件。';
  }
}

const hooks = new Map();
let current = 'v-boot';

// register(id, {show(opts), hide()}).
export function register(id, h) {
  hooks.set(id, h);
}

export function currentView() {
  return current;
}

export function setConfigured(on) {
  session.configured = !!on;
  $('tabs').hidden = !session.configured;
}

export function show(id, opts = {}) {
  if (!VIEWS.includes(id)) return;
  const prev = current;
  if (prev !== id) hooks.get(prev)?.hide?.();
  for (const v of VIEWS) $(v).hidden = v !== id;
  current = id;
  for (const tab of document.querySelectorAll('.tab')) {
    if (tab.dataset.view === id) tab.setAttribute('aria-current', 'page');
    else tab.removeAttribute('aria-current');
  }
  const content = $('content');
  content.scrollTop = 0;
  hooks.get(id)?.show?.(opts);
  // Keyboard and screen-reader users land on the new view's heading.
  if (opts.focus !== false) {
    const heading = $(id).querySelector('h1[tabindex]');
    if (heading && !$(id).contains(document.activeElement)) heading.focus({ preventScroll: true });
  }
}
