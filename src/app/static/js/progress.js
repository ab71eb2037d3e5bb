// login:progress events in words, sent to whichever part of the page
// started the call that emits them (the form, the status view, diagnosis).

import { on } from './bridge.js';

let sink = null;

export function phaseText(p) {
  const of = p.attempts ? `(第 ${p.attempt}/${p.attempts} 次)` : '';
  switch (p.phase) {
    case 'probe':
      return '正在查看网络…';
    case 'requesting':
      return p.attempts ? `正在登录${of}…` : '正在登录…';
    case 'throttled':
      return `校园网让等 ${p.waitsec} 秒,等完自动再试${of}…`;
    case 'retrying':
      return `这次没登上${of},稍后再试…`;
    case 'logging_out':
      return p.online_uid
        ? `线上是 ${p.online_uid} 在用,先把它注销…`
        : '先注销线上的会话,再用新密码登录…';
    case 'connecting_wifi':
      return '正在连接 WiFi…';
    default:
      return '';
  }
}

// progressTo(fn): fn(text) receives the next events; null stops.
export function progressTo(fn) {
  sink = fn;
}

on('login:progress', (p) => {
  const text = phaseText(p);
  if (sink && text) sink(text);
});
