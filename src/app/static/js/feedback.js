// v-feedback: reserved for the feedback form. Until it lands, the view
// points to the public feedback board.

import { call } from './bridge.js';
import { register } from './router.js';
import { $, busy, say } from './ui.js';

$('fb-board').addEventListener('click', (e) => {
  say($('fb-alert'), '');
  busy(e.currentTarget, async () => {
    const env = await call('openBoard');
    if (!env.ok) say($('fb-alert'), env.message, 'error');
  });
});

register('v-feedback', {
  show() {},
});
