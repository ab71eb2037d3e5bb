#!/usr/bin/env bash
# The Windows window under Wine, with a stand-in msedge.exe (it records its
# arguments and shows a window titled like the page): ronavi.exe starts it
# with the app-mode arguments, finds its window among look-alikes, and
# `winClose` through the page's channel closes that window and ends the GUI
# with status 0. RONAVI_BROWSER points the shell at the stand-in.
#
# Needs RONAVI_WIN_BUILD (ronavi.exe, fake_msedge.exe) and RONAVI_SRC; runs
# on a virtual X server of its own with a Wine prefix of its own.
set -uo pipefail
: "${RONAVI_WIN_BUILD:?}" "${RONAVI_SRC:?}"
W="$RONAVI_WIN_BUILD"

fail() {
  echo "FAIL: $*" >&2
  for f in "$T"/*.log; do
    [ -f "$f" ] && { echo "--- $f" >&2; tail -n 20 "$f" >&2; }
  done
  exit 1
}
for f in ronavi.exe fake_msedge.exe; do
  [ -f "$W/$f" ] || { echo "FAIL: $W/$f is not built" >&2; exit 1; }
done
command -v Xvfb >/dev/null || { echo "FAIL: Xvfb is not installed (scripts/install-deps.sh)" >&2; exit 1; }

export WINEPREFIX="$W/wineprefix-window" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
T=$(mktemp -d "${TMPDIR:-/tmp}/ronavi-wwin-XXXXXX")
XVFB_PID=
DECOY_PID=
GUI_PID=
cleanup() {
  for p in $GUI_PID $DECOY_PID; do kill "$p" 2>/dev/null; done
  timeout 60 wineserver -k 2>/dev/null
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT

# A display of our own: Wine's windows need one.
exec 3>"$T/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$T/xvfb.log" 2>&1 &
XVFB_PID=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$T/display" ] && break; sleep 0.05; done
[ -s "$T/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$T/display")"

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  timeout 600 wineboot -i >/dev/null 2>&1 || fail "wineboot failed"
fi

# Wine sees the Unix root as Z:.
winp() { local p="${1//\//\\}"; printf 'Z:%s' "$p"; }

mkdir -p "$T/data" "$T/edge" "$T/decoy" "$T/run"
cp "$W/fake_msedge.exe" "$T/edge/msedge.exe"
cp "$W/fake_msedge.exe" "$T/decoy/other.exe"
STATIC="$RONAVI_SRC/src/app/static"
if [ ! -f "$STATIC/index.html" ]; then
  STATIC="$T/static"
  mkdir -p "$STATIC"
  printf '<!doctype html><meta charset="utf-8"><title>若纳 / Ronavi</title><p>若纳</p>\n' >"$STATIC/index.html"
fi

# A look-alike first: another program's window with the same title.
RONAVI_FAKE_BROWSER_LOG="$(winp "$T/decoy.log")" wine "$T/decoy/other.exe" >/dev/null 2>&1 &
DECOY_PID=$!
for _ in $(seq 200); do grep -qx window "$T/decoy.log" 2>/dev/null && break; sleep 0.1; done
grep -qx window "$T/decoy.log" 2>/dev/null || fail "the look-alike window did not open"

RONAVI_DATA_DIR="$(winp "$T/data")" RONAVI_STATIC_DIR="$(winp "$STATIC")" \
  RONAVI_BROWSER="$(winp "$T/edge/msedge.exe")" RONAVI_FAKE_BROWSER_LOG="$(winp "$T/edge.log")" \
  wine "$W/ronavi.exe" >"$T/gui.log" 2>&1 &
GUI_PID=$!
for _ in $(seq 600); do grep -qx window "$T/edge.log" 2>/dev/null && break; sleep 0.1; done
grep -qx window "$T/edge.log" 2>/dev/null || fail "the browser stand-in did not start"

args=$(sed -n 's/^arg //p' "$T/edge.log" | tr -d '\r')
app=$(printf '%s\n' "$args" | sed -n 's/^--app=//p')
[[ "$app" =~ ^http://127\.0\.0\.1:([0-9]+)/\?shell=app#token=([0-9a-f]{64})$ ]] || fail "app address: [$app]"
port=${BASH_REMATCH[1]}
token=${BASH_REMATCH[2]}
printf '%s\n' "$args" | grep -qxF -- "--user-data-dir=$(winp "$T/data")\\edge-profile" || fail "profile folder: $args"
printf '%s\n' "$args" | grep -qxF -- "--window-size=560,640" || fail "window size: $args"
printf '%s\n' "$args" | grep -qxF -- "--no-first-run" || fail "first-run screens: $args"
[ -d "$T/data/edge-profile" ] || fail "the profile folder was not made"
echo "ok: the browser started in app mode on its own profile"

code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/")
[ "$code" = 200 ] || fail "the page is not served (HTTP $code)"
probe=$(curl -s -X POST -H "X-Ronavi-Token: $token" -H 'Content-Type: application/json' --data '{}' \
  "http://127.0.0.1:$port/api/probe")
[[ "$probe" == *'"ok": true'* || "$probe" == *'"ok":true'* ]] || fail "probe through the channel: $probe"
echo "ok: the page and the channel answer"

closed=$(curl -s -X POST -H "X-Ronavi-Token: $token" -H 'Content-Type: application/json' --data '{}' \
  "http://127.0.0.1:$port/api/winClose")
[[ "$closed" == *'"ok": true'* || "$closed" == *'"ok":true'* ]] || fail "winClose: $closed"
for _ in $(seq 150); do kill -0 "$GUI_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$GUI_PID" 2>/dev/null && fail "the GUI is still running 15 s after winClose"
wait "$GUI_PID"
rc=$?
GUI_PID=
[ "$rc" = 0 ] || fail "GUI exit status $rc"
grep -qx closed "$T/edge.log" || fail "the stand-in window never got WM_CLOSE"
echo "ok: winClose closed the window and the GUI ended with 0"

grep -qx closed "$T/decoy.log" && fail "the look-alike window was closed"
kill -0 "$DECOY_PID" 2>/dev/null || fail "the look-alike program ended"
echo "ok: the look-alike window was left alone"
