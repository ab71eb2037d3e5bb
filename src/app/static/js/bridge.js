// The page's only way to the program: calls over POST /api/<method> with the
// process token, events from one server-sent stream, and launch objects.

// A browser keeps at most six connections per host and the event stream
// holds one, so at most four of these long calls run at once; the rest wait.
const LONG_CALLS = new Set(['login', 'connectWifi', 'diagnose', 'rebuildTask']);
export const MAX_LONG_IN_FLIGHT = 4;

const NO_BACKEND = '连不上若纳后台,请关掉窗口重新打开';
const BAD_ANSWER = '若纳后台的回答看不懂,请关掉窗口重新打开';

let token = '';
let longInFlight = 0;
const longQueue = [];
const listeners = new Map();

// Takes the token out of the address (fragment "#token=<64 hex>") once, so
// it is neither bookmarked nor shown. Returns whether one was found.
export function takeToken() {
  const m = /(?:^#|&)token=([0-9a-f]{64})(?:&|$)/.exec(location.hash);
  if (m) token = m[1];
  if (location.hash) history.replaceState(null, '', location.pathname + location.search);
  return token !== '';
}

export function hasToken() {
  return token !== '';
}

function acquireLong() {
  if (longInFlight < MAX_LONG_IN_FLIGHT) {
    longInFlight++;
    return Promise.resolve();
  }
  return new Promise((resolve) => longQueue.push(resolve));
}

function releaseLong() {
  const next = longQueue.shift();
  if (next) next();
  else longInFlight--;
}

function isEnvelope(v) {
  if (!v || typeof v !== 'object' || typeof v.ok !== 'boolean') return false;
  return v.ok ? typeof v.data === 'object' && v.data !== null : typeof v.message === 'string';
}

// call(method, payload) -> envelope; never throws. Without a payload the
// body is empty.
export async function call(method, payload) {
  const long = LONG_CALLS.has(method);
  if (long) await acquireLong();
  try {
    let res;
    try {
      res = await fetch('/api/' + encodeURIComponent(method), {
        method: 'POST',
        headers: { 'X-Ronavi-Token': token, 'Content-Type': 'application/json' },
        body: payload === undefined ? '' : JSON.stringify(payload),
        cache: 'no-store',
        credentials: 'omit',
      });
    } catch {
      return { ok: false, code: 'INTERNAL', message: NO_BACKEND };
    }
    let env;
    try {
      env = await res.json();
    } catch {
      return { ok: false, code: 'INTERNAL', message: res.status === 403 ? NO_BACKEND : BAD_ANSWER };
    }
    return isEnvelope(env) ? env : { ok: false, code: 'INTERNAL', message: BAD_ANSWER };
  } finally {
    if (long) releaseLong();
  }
}

// on(type, fn): fn(payload) for every event of that type.
export function on(type, fn) {
  if (!listeners.has(type)) listeners.set(type, []);
  listeners.get(type).push(fn);
}

function dispatch(type, payload) {
  for (const fn of listeners.get(type) || []) {
    try {
      fn(payload || {});
    } catch (e) {
      console.error('event handler', type, e);
    }
  }
}

// Events may also be pushed by a shell that evaluates script in the page.
window.ronaviEmit = (type, payload) => dispatch(String(type), payload);

let stream = null;
let retryTimer = 0;

// Opens the event stream. EventSource reconnects by itself after a dropped
// connection; when it gives up (an error answer), try again a little later.
export function connectEvents(onState) {
  if (!token || stream) return;
  stream = new EventSource('/api/events?token=' + token);
  stream.onopen = () => onState && onState(true);
  stream.onmessage = (ev) => {
    let msg;
    try {
      msg = JSON.parse(ev.data);
    } catch {
      return;
    }
    if (!msg || typeof msg.type !== 'string') return;
    if (msg.type === 'launch') handleLaunch(msg.payload);
    else window.ronaviEmit(msg.type, msg.payload);
  };
  stream.onerror = () => {
    onState && onState(false);
    if (stream && stream.readyState === EventSource.CLOSED) {
      stream = null;
      clearTimeout(retryTimer);
      retryTimer = setTimeout(() => connectEvents(onState), 3000);
    }
  };
}

// ---- launch objects ----
// A first launch's object comes on every stream connect (and reconnect):
// it is taken once per page load. A forwarded one ("apply": true) is
// applied at once.
let firstLaunchTaken = false;
let routingDone = false;
let launchHandler = () => {};

function cleanLaunch(p) {
  const out = {};
  if (p && typeof p.view === 'string') out.view = p.view;
  if (p && typeof p.open_route === 'string') out.open_route = p.open_route;
  return out;
}

function handleLaunch(payload) {
  const obj = cleanLaunch(payload);
  if (payload && payload.apply === true) {
    window.__ronavi_launch = obj;
    window.applyLaunch();
    return;
  }
  if (firstLaunchTaken) return;
  firstLaunchTaken = true;
  window.__ronavi_launch = obj;
  if (routingDone) window.applyLaunch();
}

// The shell (or the stream) sets window.__ronavi_launch, then calls this.
window.applyLaunch = () => {
  const obj = window.__ronavi_launch;
  if (!obj || typeof obj !== 'object') return;
  window.__ronavi_launch = undefined;
  if (!routingDone) {
    // Not routed yet: keep it for the end of start-up routing.
    window.__ronavi_launch = obj;
    return;
  }
  launchHandler(cleanLaunch(obj));
};

// Called once start-up routing is done; applies a launch that came early.
export function routingFinished(handler) {
  launchHandler = handler;
  routingDone = true;
  if (window.__ronavi_launch) window.applyLaunch();
}
