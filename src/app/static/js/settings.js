// Settings: every field of getConfig. A save sends only what changed; a
// refused value is shown at its own field with the program's message.

import { call, on } from './bridge.js';
import { register, session, show } from './router.js';
import { $, busy, el, fillOperators, say, setSwitch, switchOn } from './ui.js';

const form = $('settings-form');
const status = $('settings-status');
const saveBtn = $('settings-save');
const FIELDS = [...form.querySelectorAll('[data-key]')];
const byKey = Object.fromEntries(FIELDS.map((f) => [f.dataset.key, f]));
const KEYS = Object.keys(byKey);

let loaded = null;
let dirty = false;
let edits = 0; // counts the student's changes, so a late load never overwrites one

function isSwitch(f) {
  return f.getAttribute('role') === 'switch';
}

function fill(cfg) {
  fillOperators(byKey.operator, cfg.operator);
  for (const f of FIELDS) {
    const v = cfg[f.dataset.key];
    if (isSwitch(f)) setSwitch(f, v === true);
    else if (f.dataset.key === 'wifi_fallback_ssid') f.value = v ?? '';
    else if (f.tagName === 'SELECT') {
      f.value = String(v);
      // A stored value the list lacks still shows as itself.
      if (f.value !== String(v) && v !== undefined && v !== null) {
        f.append(el('option', { value: String(v), text: String(v) }));
        f.value = String(v);
      }
    } else f.value = v ?? '';
  }
  setSwitch($('s-master'), cfg.master !== false);
  syncDependents();
}

function value(f) {
  const key = f.dataset.key;
  if (isSwitch(f)) return switchOn(f);
  if (f.dataset.int) return Number.parseInt(f.value, 10);
  if (key === 'wifi_fallback_ssid') {
    const s = f.value.trim();
    // Blank with the fallback on goes to the program, which says what is missing.
    if (!s) return switchOn(byKey.wifi_fallback_enabled) ? '' : null;
    return s;
  }
  return f.value.trim();
}

function patch() {
  const out = {};
  for (const f of FIELDS) {
    const k = f.dataset.key;
    const v = value(f);
    if (!loaded || v !== loaded[k]) out[k] = v;
  }
  // Turning the fallback on needs a network even when the name is unchanged.
  if ('wifi_fallback_enabled' in out && out.wifi_fallback_enabled && value(byKey.wifi_fallback_ssid) === '') {
    out.wifi_fallback_ssid = '';
  }
  return out;
}

function syncDependents() {
  byKey.patrol_minutes.disabled = !switchOn(byKey.patrol_enabled);
  const fb = switchOn(byKey.wifi_fallback_enabled);
  byKey.wifi_fallback_ssid.disabled = !fb;
  $('s-ssid-scan').disabled = !fb;
}

function clearFieldMessages() {
  for (const f of FIELDS) {
    f.removeAttribute('aria-invalid');
    f.removeAttribute('aria-describedby');
    $(`s-${f.dataset.key}-msg`).textContent = '';
  }
}

// The field a refusal is about: the messages name the key, or are the
// fixed texts of the time, the operator and the fallback network.
function fieldOf(message, keys) {
  for (const k of keys) if (message.startsWith(k + ' ')) return k;
  if (message.startsWith('时间格式')) return 'trigger_time';
  if (message.startsWith('运营商')) return 'operator';
  if (message.startsWith('兜底网络')) return 'wifi_fallback_ssid';
  return keys.length === 1 ? keys[0] : null;
}

function markDirty() {
  dirty = true;
  edits += 1;
  status.className = 'save-status';
  status.textContent = '有改动还没保存';
}

for (const f of FIELDS) {
  if (isSwitch(f)) {
    f.addEventListener('click', () => {
      setSwitch(f, !switchOn(f));
      syncDependents();
      markDirty();
    });
  } else {
    f.addEventListener('input', () => {
      markDirty();
      if (f.getAttribute('aria-invalid')) {
        f.removeAttribute('aria-invalid');
        $(`s-${f.dataset.key}-msg`).textContent = '';
      }
    });
  }
}

form.addEventListener('submit', (e) => {
  e.preventDefault();
  save();
});

async function save() {
  say($('settings-alert'), '');
  clearFieldMessages();
  const p = patch();
  const keys = Object.keys(p);
  if (!keys.length) {
    status.className = 'save-status';
    status.textContent = '没有改动';
    dirty = false;
    return;
  }
  status.className = 'save-status';
  status.textContent = '正在保存…';
  await busy(saveBtn, async () => {
    const before = loaded ? loaded.operator : '';
    const env = await call('saveConfig', p);
    if (env.ok) {
      loaded = env.data;
      dirty = false;
      fill(loaded);
      status.className = 'save-status ok';
      status.textContent = '已保存 ✓';
      if ('operator' in p && session.configured && before !== loaded.operator) offerVerify(loaded.operator, before);
      return;
    }
    status.textContent = '没保存';
    const key = env.code === 'SAVE_FAILED' ? fieldOf(env.message, keys) : null;
    if (key) {
      const f = byKey[key];
      const msg = $(`s-${key}-msg`);
      msg.textContent = env.message;
      f.setAttribute('aria-invalid', 'true');
      f.setAttribute('aria-describedby', msg.id);
      if (f.disabled) f.disabled = false;
      f.focus();
      f.scrollIntoView({ block: 'center' });
    } else {
      say($('settings-alert'), env.message, 'error');
    }
  });
}

// A new operator is saved as it is; the portal is the only judge of it, so
// the page says that and offers one real login with it at once.
const opVerify = $('s-op-verify');

function verifyBox(kind, text, ...buttons) {
  opVerify.className = 'op-verify ' + kind;
  opVerify.replaceChildren(el('p', { text }), ...(buttons.length ? [el('div', { class: 'link-row' }, ...buttons)] : []));
  opVerify.hidden = false;
}

function offerVerify(op, previous) {
  const go = el('button', { type: 'button', class: 'btn small primary', id: 's-op-verify-go', text: '现在登录一次验证' });
  go.addEventListener('click', () => verifyOperator(go, op, previous));
  verifyBox('note', `运营商改成了「${op}」,还没用它登录过;下次登录才见分晓。`, go);
}

async function verifyOperator(btn, op, previous) {
  await busy(btn, async () => {
    const env = await call('login');
    if (env.ok && env.data.result === 'success') {
      verifyBox('ok', `用「${op}」登好了 ✓,运营商没选错。`);
    } else if (env.ok) {
      verifyBox('note', `这台电脑已经在线,现在验证不了「${op}」;下次自动登录会用它。`);
    } else if (env.code === 'AUTH_REJECTED' && previous) {
      const back = el('button', { type: 'button', class: 'btn small', id: 's-op-revert', text: `改回「${previous}」` });
      back.addEventListener('click', () => revertOperator(back, previous));
      const hint = env.message.includes('运营商') ? '' : '多半是运营商选错了。';
      verifyBox('error', `用「${op}」没登上:${env.message}。${hint}`, back);
      back.focus();
      return;
    } else {
      verifyBox('error', `没能验证:${env.message}`);
    }
    opVerify.querySelector('p').setAttribute('tabindex', '-1');
    opVerify.querySelector('p').focus();
  });
}

async function revertOperator(btn, previous) {
  await busy(btn, async () => {
    const env = await call('saveConfig', { operator: previous });
    if (!env.ok) {
      verifyBox('error', env.message);
      return;
    }
    loaded = env.data;
    fill(loaded);
    verifyBox('ok', `已改回「${previous}」。`);
    byKey.operator.focus();
  });
}

async function load() {
  say($('settings-load-alert'), '');
  const editsBefore = edits;
  const env = await call('getConfig');
  if (!env.ok) {
    say($('settings-load-alert'), env.message, 'error');
    return;
  }
  loaded = env.data;
  // Changed while the answer was on its way: the form keeps what the
  // student chose; a save compares it with the values just loaded.
  if (edits !== editsBefore) return;
  dirty = false;
  clearFieldMessages();
  status.textContent = '';
  fill(loaded);
}

// The master switch acts at once: it creates or removes the tasks.
$('s-master').addEventListener('click', (e) => {
  const sw = e.currentTarget;
  const want = !switchOn(sw);
  $('s-master-msg').textContent = '';
  busy(sw, async () => {
    const env = await call('masterToggle', { on: want });
    if (!env.ok) {
      $('s-master-msg').textContent = env.message;
      return;
    }
    setSwitch(sw, env.data.master);
    if (loaded) loaded.master = env.data.master;
  });
});

// Fallback network: picked from a scan.
$('s-ssid-scan').addEventListener('click', (e) => {
  const msg = $('s-wifi_fallback_ssid-msg');
  msg.textContent = '';
  busy(e.currentTarget, async () => {
    const env = await call('scanWifi');
    if (!env.ok) {
      msg.textContent = env.message;
      return;
    }
    const dl = $('s-ssid-list');
    dl.replaceChildren(...env.data.networks.map((n) => el('option', { value: n.ssid })));
    if (!env.data.networks.length) msg.textContent = '附近没有可见的 WiFi。';
    byKey.wifi_fallback_ssid.focus();
  });
});

$('s-creds').addEventListener('click', () => show('v-form'));

$('s-selfservice').addEventListener('click', (e) => {
  say($('s-link-alert'), '');
  busy(e.currentTarget, async () => {
    const env = await call('openSelfService');
    if (!env.ok) say($('s-link-alert'), env.message, 'error');
  });
});

// Reset asks twice, then closes the window: the next start is a first setup.
const reset = $('s-reset');
const resetCancel = $('s-reset-cancel');
function disarm() {
  reset.classList.remove('armed');
  reset.textContent = '清除全部数据';
  resetCancel.hidden = true;
}
resetCancel.addEventListener('click', () => {
  disarm();
  reset.focus();
});
reset.addEventListener('click', () => {
  say($('s-reset-alert'), '');
  if (!reset.classList.contains('armed')) {
    reset.classList.add('armed');
    reset.textContent = '真的清除?再点一次';
    resetCancel.hidden = false;
    return;
  }
  busy(reset, async () => {
    const env = await call('resetData');
    if (!env.ok) {
      say($('s-reset-alert'), env.message, 'error');
      disarm();
      return;
    }
    say($('s-reset-alert'), '已清除,窗口这就关闭。', 'ok');
    await call('winClose');
  }, resetCancel);
});

on('schedule:changed', (p) => {
  if (!loaded) return;
  loaded.master = p.master;
  setSwitch($('s-master'), p.master !== false);
  if (!dirty) {
    loaded.trigger_time = p.trigger_time;
    byKey.trigger_time.value = p.trigger_time;
  }
});

register('v-settings', {
  show() {
    disarm();
    opVerify.hidden = true;
    if (!dirty) load();
  },
});
