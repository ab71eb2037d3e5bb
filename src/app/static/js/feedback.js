// v-feedback: the feedback form. The diagnostic preview is fetched when
// the view opens (and again when the kinds change), so the user sees what
// goes out before sending; an item that cannot be sent now is queued and
// delivered later without the page.

import { call } from './bridge.js';
import { register } from './router.js';
import { $, busy, say } from './ui.js';

const MAX_WHAT = 120;
let previewSeq = 0;

function kinds() {
  return [...document.querySelectorAll('#fb-form input[name="kind"]:checked')].map((c) => c.value);
}

function chars(s) {
  return [...s.trim()].length;
}

function updateCount() {
  const n = chars($('fb-what').value);
  $('fb-count').textContent = `${n} / ${MAX_WHAT}`;
  $('fb-count').classList.toggle('over', n > MAX_WHAT);
}

async function refreshPending() {
  const env = await call('feedbackPendingStatus');
  const box = $('fb-pending');
  if (!env.ok || !env.data.pending) {
    box.hidden = true;
    return;
  }
  box.textContent = `还有 ${env.data.pending} 条反馈排队等发送`;
  box.hidden = false;
}

async function refreshPreview() {
  const seq = ++previewSeq;
  const k = kinds();
  $('fb-diag-text').textContent = '正在生成…';
  const env = await call('feedbackDiag', { kind: k.length ? k : ['problem'] });
  if (seq !== previewSeq) return;  // a newer request is on its way
  if (!env.ok) {
    $('fb-diag-text').textContent = env.message;
    return;
  }
  $('fb-diag-text').textContent = env.data.text;
  $('fb-uid').textContent = env.data.uid_masked || '(未配置)';
}

$('fb-what').addEventListener('input', updateCount);
for (const c of document.querySelectorAll('#fb-form input[name="kind"]')) {
  c.addEventListener('change', () => {
    if ($('fb-preview').open) refreshPreview();
  });
}
$('fb-preview').addEventListener('toggle', () => {
  if ($('fb-preview').open) refreshPreview();
});

$('fb-copy').addEventListener('click', async () => {
  try {
    await navigator.clipboard.writeText($('fb-diag-text').textContent);
    say($('fb-alert'), '诊断信息已复制', 'ok');
  } catch {
    say($('fb-alert'), '复制没成功,可以手动选中文字复制', 'error');
  }
});

$('fb-board').addEventListener('click', (e) => {
  say($('fb-alert'), '');
  busy(e.currentTarget, async () => {
    const env = await call('openBoard');
    if (!env.ok) say($('fb-alert'), env.message, 'error');
  });
});

$('fb-form').addEventListener('submit', (e) => {
  e.preventDefault();
  say($('fb-alert'), '');
  busy($('fb-send'), async () => {
    const env = await call('feedbackSend', {
      kind: kinds(),
      what: $('fb-what').value,
      contact: $('fb-contact').value,
    });
    if (!env.ok) {
      say($('fb-alert'), env.message, 'error');
      return;
    }
    if (env.data.result === 'queued') {
      say($('fb-alert'), `现在发不出去,已存好排队;${env.data.next_attempt_at} 起自动重发,不用再点`, 'note');
    } else {
      say($('fb-alert'), '收到了,谢谢反馈!', 'ok');
    }
    $('fb-what').value = '';
    $('fb-contact').value = '';
    updateCount();
    refreshPending();
  });
});

register('v-feedback', {
  show() {
    updateCount();
    refreshPending();
    if ($('fb-preview').open) refreshPreview();
    else refreshPreviewUidOnly();
  },
});

// The masked account shows without opening the preview.
async function refreshPreviewUidOnly() {
  const env = await call('feedbackDiag', { kind: ['suggestion'] });
  if (env.ok) $('fb-uid').textContent = env.data.uid_masked || '(未配置)';
}
