// v-log: the day log grouped by day, newest first; new lines of today
// arrive live at the top.

import { call, on } from './bridge.js';
import { register } from './router.js';
import { $, busy, el, icon, say } from './ui.js';

const LEVELS = {
  ok: { icon: 'check', word: '成功' },
  note: { icon: 'info', word: '提示' },
  fail: { icon: 'cross', word: '失败' },
  silent: { icon: 'moon', word: '静默' },
};

const days = $('log-days');
let loadedDays = 0;
let loadedAt = 0;

function entryNode(e, fresh) {
  const lvl = LEVELS[e.level] ? e.level : 'note';
  return el('li', { class: `log-entry ${lvl}${fresh ? ' fresh' : ''}` },
    el('span', { class: `lvl ${lvl}`, title: LEVELS[lvl].word }, icon(LEVELS[lvl].icon), el('span', { class: 'sr-only', text: LEVELS[lvl].word })),
    el('time', { text: e.ts || '' }),
    el('span', { class: 'text', text: e.text || '' }));
}

function dayNode(label, entries) {
  const list = el('ul', { class: 'log-list' });
  // Stored oldest first; shown newest first.
  for (let i = entries.length - 1; i >= 0; i--) list.append(entryNode(entries[i], false));
  const card = el('section', { class: 'card log-day', dataset: { label } }, el('h2', { text: label }), list);
  return card;
}

function render(groups) {
  days.replaceChildren(...groups.map((g) => dayNode(g.label, g.entries || [])));
  $('log-empty').hidden = groups.length > 0;
}

async function load(n) {
  say($('log-alert'), '');
  const env = await call('logs', { days: n });
  if (!env.ok) {
    say($('log-alert'), env.message, 'error');
    return;
  }
  loadedDays = n;
  loadedAt = Date.now();
  render(env.data.days || []);
  $('log-more').hidden = n >= 90;
}

$('log-refresh').addEventListener('click', (e) => busy(e.currentTarget, () => load(loadedDays || 14)));
$('log-more').addEventListener('click', (e) => busy(e.currentTarget, () => load(90)));

on('log:appended', (p) => {
  if (!loadedDays || !p.entry) return;
  const label = p.day_label || '今天';
  let card = days.firstElementChild;
  // Today's group may carry a suffix (" · 假期静默"); a new day starts a group.
  if (!card || !card.dataset.label.startsWith(label)) {
    card = dayNode(label, []);
    days.prepend(card);
    $('log-empty').hidden = true;
  }
  card.querySelector('.log-list').prepend(entryNode(p.entry, true));
});

register('v-log', {
  show() {
    // Live lines keep an open log current; reload when it is old.
    if (!loadedDays || Date.now() - loadedAt > 60000) load(loadedDays || 14);
  },
});
