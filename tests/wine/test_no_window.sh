#!/usr/bin/env bash
# The Windows build's `ronavi.exe --no-window` under Wine, driven from the
# Linux side over loopback: the URL line, the guard, a method call, the
# Local\Ronavi-GUI mutex refusing a second start (which hands its deep link
# over), winClose ending the process with status 0.
source "$(dirname "$0")/lib.sh"

# The data directory and the page folder as the Windows program sees them.
mkdir -p "$T/data" "$T/static"
printf '<!doctype html><title>w</title>' >"$T/static/index.html"
printf 'outside' >"$T/outside.txt"
RONAVI_DATA_DIR=$(winepath -w "$T/data")
RONAVI_STATIC_DIR=$(winepath -w "$T/static")
export RONAVI_DATA_DIR RONAVI_STATIC_DIR

BASE=http://127.0.0.1:9
if [ -x "$PORTAL_SIM" ]; then start_sim; fi
printf '{"uid": "", "url": "%s"}' "$BASE" >"$T/data/config_v2.json"

code() { curl -sS --path-as-is -o "$T/body" -w '%{http_code}' "$@" | tee -a "$T/codes"; cat "$T/body" >>"$T/answers"; }
call() { code -X POST -H "X-Ronavi-Token: $TOKEN" ${2:+--data "$2"} "$U/api/$1"; }

echo "-- URL line"
start_gui

echo "-- page and guard"
expect_eq "$(code "$U/")" 200 "GET /"
expect_eq "$(cat "$T/body")" '<!doctype html><title>w</title>' "page"
expect_eq "$(code -X POST "$U/api/probe")" 403 "no token"
# flip the last digit so the wrong token never matches by chance
case "$TOKEN" in *0) WRONG="${TOKEN%?}1" ;; *) WRONG="${TOKEN%?}0" ;; esac
expect_eq "$(code -X POST -H "X-Ronavi-Token: $WRONG" "$U/api/probe")" 403 "wrong token"
expect_eq "$(code -X POST -H "X-Ronavi-Token: $TOKEN" -H "Host: evil.example:$PORT" "$U/api/probe")" 403 "foreign Host"
expect_eq "$(code -X POST -H "X-Ronavi-Token: $TOKEN" -H 'Origin: http://evil.example' "$U/api/probe")" 403 "foreign Origin"
for p in '/../outside.txt' '/..%5c..%5coutside.txt' '/..\outside.txt' '/C:/windows/win.ini' '/%2e%2e/outside.txt' '/nul' '/CON.html'; do
  expect_eq "$(code --max-time 5 "$U$p")" 404 "escape $p"
done

echo "-- a method call"
c=$(call probe)
python3 - "$T/body" <<'PY' || fail "not an envelope: $(cat "$T/body")"
import json, sys
e = json.load(open(sys.argv[1], encoding="utf-8"))
assert isinstance(e.get("ok"), bool), e
assert e["ok"] and isinstance(e["data"], dict) or (isinstance(e.get("code"), str) and e.get("message")), e
PY
expect_eq "$c" 200 "probe"
grep -q '"configured": false' "$T/body" || fail "probe: $(cat "$T/body")"

echo "-- the mutex refuses a second start, which hands its link over"
curl -sS -N "$U/api/events?token=$TOKEN" >"$T/events" &
EV_PID=$!
set +e
timeout 60 wine "$EXE" --no-window ronavi://settings >"$T/second.out" 2>&1
rc=$?
set -e
expect_eq "$rc" 0 "second start"
grep -q 'http://' "$T/second.out" && fail "the second start served: $(cat "$T/second.out")"
# The running process's watcher picks the hand-off up within 2 s.
wait_grep "$T/events" '"type": "launch"' || true
grep -qF 'data: {"type": "launch", "payload": {"view": "settings", "apply": true}}' "$T/events" ||
  fail "the link did not arrive: $(cat "$T/events")"
[ -f "$T/data/pending_view.json" ] && fail "the hand-off was left behind"

echo "-- winClose"
expect_eq "$(call winClose)" 200 "winClose"
expect_gui_exit 0 "exit status after winClose"
kill "$EV_PID" 2>/dev/null || true

echo "-- the mutex is free again"
start_gui
stop_pids "$GUI_PID"
GUI_PID=

grep -qF "$TOKEN" "$T/answers" && fail "the token is in an answer"
grep -rqF "$TOKEN" "$T/data" && fail "the token is in the data directory"
echo "ok"
