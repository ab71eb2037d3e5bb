#!/usr/bin/env bash
# `ronavi --no-window` end to end: the URL line, the guard of the loopback
# channel, calls and the event stream, the single-instance lock with the
# deep-link hand-off of a second start, and SIGTERM. The campus portal
# simulator and the real Secret Service on a private bus.
source "$(dirname "$0")/lib.sh"
on_private_bus "$@"

UID_OK=202312345678
PW='p@ss+w#rd%/中文'
start_sim --account "$UID_OK:$PW"

export RONAVI_STATIC_DIR="$T/static"
mkdir -p "$RONAVI_STATIC_DIR"
printf '<!doctype html><title>t</title>' >"$RONAVI_STATIC_DIR/index.html"
printf 'outside' >"$T/outside.txt"
LOCK="$XDG_RUNTIME_DIR/ronavi-gui.lock"

# req OUT curl-args...: the status code; head and body (curl -i) in $T/OUT,
# and every answer is kept in $T/answers for the token check.
req() {
  local out="$1"
  shift
  local code
  code=$(curl -sS --path-as-is -i -o "$T/$out" -w '%{http_code}' "$@")
  cat "$T/$out" >>"$T/answers"
  echo "$code"
}
api() { req call -X POST -H "X-Ronavi-Token: $TOKEN" -H 'Content-Type: application/json' ${2:+--data "$2"} "http://127.0.0.1:$PORT/api/$1"; }
body_of() { sed -e '1,/^\r$/d' "$T/$1"; }
header_of() { sed -n "s/^$2: \(.*\)\r$/\1/Ip" "$T/$1" | head -n1; }

# envelope_shape FILE: {ok: true, data: {...}} or {ok: false, code, message[, reason]}.
envelope_shape() {
  body_of "$1" | python3 -c '
import json, sys
e = json.load(sys.stdin)
assert isinstance(e, dict) and isinstance(e.get("ok"), bool), e
if e["ok"]:
    assert list(e) == ["ok", "data"] and isinstance(e["data"], dict), e
else:
    assert list(e)[:3] == ["ok", "code", "message"] and set(e) <= {"ok", "code", "message", "reason"}, e
    assert isinstance(e["code"], str) and isinstance(e["message"], str) and e["message"], e
print("ok" if e["ok"] else e["code"])
' || fail "not an envelope: $(body_of "$1")"
}

# open_stream: the event stream into $T/events (head in $T/events.head) as EV_PID.
open_stream() {
  : >"$T/events"
  rm -f "$T/events.head"
  curl -sS -N -D "$T/events.head" "$U/api/events?token=$TOKEN" >"$T/events" &
  EV_PID=$!
  wait_grep "$T/events.head" . || true
}

new_data_dir gui
write_config uid='""' url="\"$BASE\""
CONFIG_SUM=$(sha256sum <"$RONAVI_DATA_DIR/config_v2.json")

echo "-- URL line"
start_gui
[ -f "$LOCK" ] || fail "no lock file at $LOCK"

echo "-- the page"
expect_eq "$(req page "http://127.0.0.1:$PORT/")" 200 "GET /"
expect_eq "$(body_of page)" '<!doctype html><title>t</title>' "index.html"
expect_eq "$(header_of page Content-Type)" "text/html; charset=utf-8" "page type"
expect_eq "$(header_of page Referrer-Policy)" "no-referrer" "page referrer policy"

echo "-- guard"
expect_eq "$(req g "$U/api/resetData" -X POST)" 403 "no token"
expect_eq "$(req g "$U/api/resetData" -X POST -H "X-Ronavi-Token: $(printf '%064d' 0)")" 403 "wrong token"
expect_eq "$(req g "$U/api/resetData" -X POST -H "X-Ronavi-Token: ${TOKEN:0:63}")" 403 "token prefix"
expect_eq "$(req g "$U/api/saveConfig" -X POST -H "X-Ronavi-Token: $TOKEN" -H "Host: evil.example:$PORT" --data '{"master":false}')" 403 "foreign Host"
expect_eq "$(req g "$U/api/saveConfig" -X POST -H "X-Ronavi-Token: $TOKEN" -H 'Origin: http://evil.example' --data '{"master":false}')" 403 "foreign Origin"
expect_eq "$(req g "$U/" -H 'Host: evil.example')" 403 "foreign Host on the page"
expect_eq "$(req g "$U/api/events?token=nope" --max-time 2)" 403 "event stream, wrong token"
expect_eq "$(header_of g Cache-Control)" "no-store" "api cache policy"
for p in '/../outside.txt' '/%2e%2e/outside.txt' '/%2E%2E%2Foutside.txt' '/..%5coutside.txt' '/..\outside.txt' \
  "/$T/outside.txt" '//etc/passwd' '/index.html%00.png'; do
  expect_eq "$(req g "$U$p")" 404 "path escape $p"
  grep -q '^outside' "$T/g" && fail "escaped with $p"
done
expect_eq "$(curl -s -o /dev/null -w '%{http_code}' "$U/api/probe" -X POST -H "X-Ronavi-Token: $TOKEN" -H 'Content-Length: 5' -H 'Content-Length: 6' --data 'xxxxx')" 400 "two lengths"
# No refused call had an effect.
[ -d "$RONAVI_DATA_DIR" ] || fail "the data directory is gone"
expect_eq "$(sha256sum <"$RONAVI_DATA_DIR/config_v2.json")" "$CONFIG_SUM" "configuration unchanged"

echo "-- calls answer envelopes"
code=$(api nope)
expect_eq "$code" 404 "unknown method"
expect_eq "$(envelope_shape call)" INTERNAL "unknown method envelope"
expect_eq "$(header_of call Content-Type)" "application/json; charset=utf-8" "envelope type"
expect_eq "$(api emit '{"type":"x"}')" 404 "internal name"
expect_eq "$(api probe)" 200 "probe"
expect_eq "$(envelope_shape call)" ok "probe envelope"
body_of call | grep -q '"configured": false' || fail "probe before setup: $(body_of call)"
expect_eq "$(api login '{not json')" 400 "a body that is not JSON"
expect_eq "$(envelope_shape call)" INTERNAL "broken body envelope"
expect_eq "$(api getConfig)" 200 "getConfig"
expect_eq "$(envelope_shape call)" ok "getConfig envelope"
grep -qi '^Access-Control-' "$T/answers" && fail "a CORS header was sent"

echo "-- event stream"
open_stream
grep -q '^HTTP/1.1 200' "$T/events.head" || fail "stream head: $(cat "$T/events.head")"
grep -qi '^Content-Type: text/event-stream' "$T/events.head" || fail "stream type"

echo "-- second start"
set +e
"$RONAVI_BIN" --no-window >"$T/second.out" 2>&1
rc=$?
set -e
expect_eq "$rc" 0 "second start without a link"
[ -f "$RONAVI_DATA_DIR/pending_view.json" ] && fail "a start without a link wrote a hand-off"
[ -s "$T/second.out" ] && fail "second start printed: $(cat "$T/second.out")"
# From a terminal (a pseudo-terminal through script(1)) it says so, and still ends with 0.
set +e
script -qec "$(printf '%q ' "$RONAVI_BIN" --no-window)" /dev/null >"$T/second.tty" 2>&1
rc=$?
set -e
expect_eq "$rc" 0 "second start from a terminal"
grep -q '若纳已经在运行' "$T/second.tty" || fail "second start from a terminal said: $(cat "$T/second.tty")"
"$RONAVI_BIN" ronavi://settings >"$T/second.out" 2>&1 || fail "windowed second start: $?"
grep -q 'gui: 已有实例在跑,本次启动退出' "$RONAVI_DATA_DIR/ronavi.log" || fail "no second-instance line"
# The running GUI's watcher hands the link to the page within 2 s.
wait_grep "$T/events" '"type": "launch"' 80 || true
grep -qF 'data: {"type": "launch", "payload": {"view": "settings", "apply": true}}' "$T/events" ||
  fail "no launch on the stream: $(cat "$T/events")"
[ -f "$RONAVI_DATA_DIR/pending_view.json" ] && fail "the hand-off was not taken"

# The exact byte form: another session's lock held by flock(1), no watcher.
new_data_dir handoff
mkdir -p "$T/run2"
XDG_RUNTIME_DIR="$T/run2" flock -n "$T/run2/ronavi-gui.lock" "$RONAVI_BIN" --no-window 'ronavi://V-Status/' ||
  fail "hand-off start: $?"
python3 - "$RONAVI_DATA_DIR/pending_view.json" <<'PY' || fail "hand-off form"
import re, sys, time
b = open(sys.argv[1], "rb").read()
assert re.fullmatch(rb'\{"ts": [0-9]+\.[0-9]+, "open_route": "v-status"\}', b), b
ts = float(b.split(b'"ts": ')[1].split(b",")[0])
assert abs(time.time() - ts) < 30, ts
PY
export RONAVI_DATA_DIR="$T/gui"

echo "-- the token stays secret"
grep -qF "$TOKEN" "$T/answers" && fail "the token is in an answer"
grep -rqF "$TOKEN" "$RONAVI_DATA_DIR" && fail "the token is in a file of the data directory"

echo "-- SIGTERM"
kill -TERM "$GUI_PID"
expect_gui_exit 0 "exit status after SIGTERM"
wait "$EV_PID" 2>/dev/null || true
flock -n "$LOCK" true || fail "the lock is still held"
grep -qF "$TOKEN" "$RONAVI_DATA_DIR/ronavi.log" "$T/gui.err" && fail "the token is in a log"

echo "-- missing page"
mv "$RONAVI_STATIC_DIR/index.html" "$T/index.html"
set +e
"$RONAVI_BIN" --no-window >"$T/nopage.out" 2>&1
rc=$?
set -e
mv "$T/index.html" "$RONAVI_STATIC_DIR/index.html"
expect_eq "$rc" 1 "exit status without the page"
grep -q 'gui: 找不到前端 ' "$RONAVI_DATA_DIR/ronavi.log" || fail "no missing-page line"
flock -n "$LOCK" true || fail "the lock is held after a missing page"


# events_of TYPE: the payloads of that type on the stream, one JSON per line.
events_of() {
  python3 - "$T/events" "$1" <<'PY'
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    if line.startswith("data: "):
        ev = json.loads(line[6:])
        if ev["type"] == sys.argv[2]:
            print(json.dumps(ev["payload"], ensure_ascii=False))
PY
}

echo "-- first setup through POST /api/login"
new_data_dir setup
write_config uid='""' url="\"$BASE\""
start_gui
open_stream
LOGIN=$(python3 -c 'import json,sys; print(json.dumps({"sid": sys.argv[1], "password": sys.argv[2], "operator": "校园用户"}))' "$UID_OK" "$PW")
expect_eq "$(api login "$LOGIN")" 200 "login status"
python3 - "$T/call" <<'PY' || fail "login answer: $(body_of call)"
import json, sys
raw = open(sys.argv[1], "rb").read().split(b"\r\n\r\n", 1)[1]
e = json.loads(raw)
assert e["ok"] is True, e
assert e["data"]["result"] == "success" and e["data"]["verified"] is True, e
assert e["data"]["uid"] == "2023…5678", e
PY
expect_eq "$(secret-tool lookup target "$UID_OK@Ronavi")" "$PW" "password in the Secret Service"
expect_eq "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["uid"])' "$RONAVI_DATA_DIR/config_v2.json")" "$UID_OK" "uid saved"
events_of login:progress | grep -q '"phase": "requesting"' || fail "no login progress on the stream: $(cat "$T/events")"
expect_eq "$(api probe)" 200 "probe after setup"
body_of call | grep -q '"configured": true' || fail "not configured: $(body_of call)"
expect_eq "$(api winClose)" 200 "winClose"
expect_gui_exit 0 "exit status after winClose"
wait "$EV_PID" 2>/dev/null || true
flock -n "$LOCK" true || fail "the lock is held after winClose"
no_secret_anywhere "$PW"

echo "-- a concurrent keep-online run reaches the stream"
new_data_dir watch
write_config uid="\"$UID_OK\"" url="\"$BASE\"" trigger_time='"07:00"'
sim reset '{}' >/dev/null
start_gui ronavi://creds
open_stream
# A first launch's link goes to every stream that connects, without apply.
for _ in 1 2; do
  curl -sS -N --max-time 1 "http://127.0.0.1:$PORT/api/events?token=$TOKEN" >"$T/reload" 2>/dev/null || true
  expect_eq "$(head -n1 "$T/reload")" 'data: {"type": "launch", "payload": {"view": "creds"}}' "launch on connect"
done
TODAY=$(date +%F)
"$RONAVI_BIN" --ensure --trigger patrol >"$T/ensure.out" 2>&1 || fail "ensure: $(cat "$T/ensure.out")"
ENDED=$(date +%s.%N)
WANT=$(day_texts "$TODAY" | wc -l)
[ "$WANT" -gt 0 ] || fail "the run wrote no day-log line"
for _ in $(seq 80); do
  [ "$(events_of log:appended | wc -l)" -ge "$WANT" ] && break
  sleep 0.05
done
LAG=$(python3 -c "import time; print(round(time.time() - $ENDED, 2))")
python3 - "$RONAVI_DATA_DIR/logs/$TODAY.jsonl" <(events_of log:appended) <<'PY' || fail "day log and stream differ: $(cat "$T/events")"
import json, sys
stored = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8") if l.strip()]
seen = [json.loads(l) for l in open(sys.argv[2], encoding="utf-8") if l.strip()]
assert [e["entry"] for e in seen] == stored, (seen, stored)
assert all(e["day_label"] == "今天" for e in seen), seen
PY
python3 -c "import sys; sys.exit(0 if $LAG <= 4 else 1)" || fail "the lines came $LAG s after the run"
echo "   $WANT day-log lines on the stream, the last $LAG s after the run ended"
stop_pids "$GUI_PID"
GUI_PID=
wait "$EV_PID" 2>/dev/null || true
