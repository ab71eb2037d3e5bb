// Small DOM helpers shared by the views.

export const $ = (id) => document.getElementById(id);

// el('div', {class: 'x', text: '…'}, child...) — text only, never HTML.
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'text') node.textContent = v;
    else if (k === 'class') node.className = v;
    else if (k === 'dataset') Object.assign(node.dataset, v);
    else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children) if (c !== null && c !== undefined) node.append(c);
  return node;
}

const SVG = 'http://www.w3.org/2000/svg';
export function icon(name) {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('class', 'icon');
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS(SVG, 'use');
  use.setAttribute('href', '#i-' + name);
  svg.append(use);
  return svg;
}

// Shows `text` in an alert box (hidden when empty); kind: error, ok, note.
export function say(box, text, kind) {
  if (!box) return;
  box.textContent = text || '';
  box.hidden = !text;
  if (kind) box.className = 'alert ' + kind;
}

// Runs `work` with the control disabled and marked busy, so the same call
// cannot be started twice. Extra controls are disabled with it.
// A disabled control drops the keyboard focus to the page body; when that
// happened, the focus goes back to the control (if it is still shown), so a
// keyboard user does not start again from the top.
export async function busy(control, work, ...alsoDisable) {
  const all = [control, ...alsoDisable].filter(Boolean);
  if (control.disabled) return undefined;
  const focused = all.find((c) => c === document.activeElement);
  for (const c of all) c.disabled = true;
  control.setAttribute('aria-busy', 'true');
  try {
    return await work();
  } finally {
    control.removeAttribute('aria-busy');
    for (const c of all) c.disabled = false;
    if (focused && focusLost() && isShown(focused)) focused.focus();
  }
}

export function focusLost() {
  const a = document.activeElement;
  return !a || a === document.body || a.disabled === true || !isShown(a);
}

export function isShown(node) {
  return !!node && node.isConnected && node.getClientRects().length > 0;
}

export function setSwitch(sw, on) {
  sw.setAttribute('aria-checked', on ? 'true' : 'false');
}

export function switchOn(sw) {
  return sw.getAttribute('aria-checked') === 'true';
}

// The operator table with its two aliases, as the portal client knows them.
export const OPERATORS = ['校园用户', '校园电信', '校园联通', '校园其他'];
export const OPERATOR_ALIASES = ['中国移动', '中国广电'];

export function fillOperators(select, current) {
  select.replaceChildren();
  for (const op of OPERATORS) select.append(el('option', { value: op, text: op }));
  // An alias stays selectable when it is the stored value.
  if (current && !OPERATORS.includes(current)) {
    select.append(el('option', { value: current, text: current }));
  }
  select.value = current || OPERATORS[0];
}

export const SIGNAL_TEXT = { strong: '信号强', medium: '信号中', weak: '信号弱' };

export function signalBars(signal) {
  return el('span', { class: 'bars ' + (signal || ''), 'aria-hidden': 'true' }, el('i'), el('i'), el('i'));
}

// recentResult calls any time of today "今早"; after noon it reads "今天".
export function dayWord(when, time) {
  if (when === '今早' && typeof time === 'string' && time >= '12:00') return '今天';
  return when;
}
