#!/usr/bin/env bash
# The Windows window under Wine, with a stand-in msedge.exe (it records its
# arguments and shows a window titled like the page): ronavi.exe starts it
# with the app-mode arguments, finds its window among look-alikes, and
# `winClose` through the page's channel closes that window and ends the GUI
# with status 0. RONAVI_BROWSER points the shell at the stand-in; without
# it, Edge's and then Chrome's install folders are searched; a killed GUI
# takes the browser with it; with no browser, or one that cannot start, a
# message box says so; a close message ends `--no-window` with 0.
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

# start_gui NAME [env...]: the GUI with the stand-in's log in $T/NAME.log;
# PORT and TOKEN from the address the stand-in was given, ARGS its words.
start_gui() {
  local name="$1"
  shift
  env RONAVI_DATA_DIR="$(winp "$T/data")" RONAVI_STATIC_DIR="$(winp "$STATIC")" \
    RONAVI_FAKE_BROWSER_LOG="$(winp "$T/$name.log")" "$@" \
    wine "$W/ronavi.exe" >"$T/gui-$name.out" 2>&1 &
  GUI_PID=$!
  for _ in $(seq 600); do grep -qx window "$T/$name.log" 2>/dev/null && break; sleep 0.1; done
  grep -qx window "$T/$name.log" 2>/dev/null || fail "$name: the browser stand-in did not start"
  ARGS=$(sed -n 's/^arg //p' "$T/$name.log" | tr -d '\r')
  local app
  app=$(printf '%s\n' "$ARGS" | sed -n 's/^--app=//p')
  [[ "$app" =~ ^http://127\.0\.0\.1:([0-9]+)/\?shell=app#token=([0-9a-f]{64})$ ]] || fail "$name: app address [$app]"
  PORT=${BASH_REMATCH[1]}
  TOKEN=${BASH_REMATCH[2]}
}

# call METHOD: the channel's envelope for METHOD with an empty payload.
call() {
  curl -s -X POST -H "X-Ronavi-Token: $TOKEN" -H 'Content-Type: application/json' --data '{}' \
    "http://127.0.0.1:$PORT/api/$1"
}
is_ok() { [[ "$1" == *'"ok": true'* || "$1" == *'"ok":true'* ]]; }

# close_gui NAME: winClose through the channel; the GUI must end with 0.
close_gui() {
  local r rc
  r=$(call winClose)
  is_ok "$r" || fail "$1: winClose: $r"
  for _ in $(seq 150); do kill -0 "$GUI_PID" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$GUI_PID" 2>/dev/null && fail "$1: the GUI is still running 15 s after winClose"
  wait "$GUI_PID"
  rc=$?
  GUI_PID=
  [ "$rc" = 0 ] || fail "$1: GUI exit status $rc"
  grep -qx closed "$T/$1.log" || fail "$1: the stand-in window never got WM_CLOSE"
}

start_gui edge RONAVI_BROWSER="$(winp "$T/edge/msedge.exe")"
printf '%s\n' "$ARGS" | grep -qxF -- "--user-data-dir=$(winp "$T/data")\\edge-profile" || fail "profile folder: $ARGS"
printf '%s\n' "$ARGS" | grep -qxF -- "--window-size=560,640" || fail "window size: $ARGS"
printf '%s\n' "$ARGS" | grep -qxF -- "--no-first-run" || fail "first-run screens: $ARGS"
# A normal session writes the address, token and all, to the profile.
for a in --inprivate --incognito; do
  printf '%s\n' "$ARGS" | grep -qxF -- "$a" || fail "private session ($a): $ARGS"
done
[ -d "$T/data/edge-profile" ] || fail "the profile folder was not made"
echo "ok: the browser started in app mode, private, on its own profile"

code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/")
[ "$code" = 200 ] || fail "the page is not served (HTTP $code)"
r=$(call probe)
is_ok "$r" || fail "probe through the channel: $r"
echo "ok: the page and the channel answer"

close_gui edge
echo "ok: winClose closed the window and the GUI ended with 0"
grep -qx closed "$T/decoy.log" && fail "the look-alike window was closed"
kill -0 "$DECOY_PID" 2>/dev/null || fail "the look-alike program ended"
echo "ok: the look-alike window was left alone"

# Without RONAVI_BROWSER the usual install folders are searched: Edge
# first, Chrome when there is no Edge.
LOCAL="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local"
mkdir -p "$LOCAL/Microsoft/Edge/Application" "$LOCAL/Google/Chrome/Application"
cp "$W/fake_msedge.exe" "$LOCAL/Microsoft/Edge/Application/msedge.exe"
cp "$W/fake_msedge.exe" "$LOCAL/Google/Chrome/Application/chrome.exe"
start_gui found-edge
printf '%s\n' "$ARGS" | grep -qxF -- "--user-data-dir=$(winp "$T/data")\\edge-profile" || fail "Edge found: $ARGS"
close_gui found-edge
rm -rf "$LOCAL/Microsoft/Edge"
start_gui found-chrome
printf '%s\n' "$ARGS" | grep -qxF -- "--user-data-dir=$(winp "$T/data")\\chrome-profile" || fail "Chrome found: $ARGS"
echo "ok: Edge is found in its install folder, Chrome stands in without Edge"

# The GUI killed outright: the job takes the browser with it.
pgrep -f 'chrome\.exe --app=' >/dev/null || fail "the browser process cannot be seen"
kill -KILL "$GUI_PID"
wait "$GUI_PID" 2>/dev/null
GUI_PID=
gone=
for _ in $(seq 100); do
  pgrep -f 'chrome\.exe --app=' >/dev/null || { gone=1; break; }
  sleep 0.1
done
[ -n "$gone" ] || fail "the browser outlived the killed GUI"
rm -rf "$LOCAL/Google/Chrome"
echo "ok: the browser ends with the GUI (kill-on-close job)"

# gui_ends WHAT: waits up to 10 s for the GUI to end; its status in RC.
gui_ends() {
  for _ in $(seq 100); do kill -0 "$GUI_PID" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$GUI_PID" 2>/dev/null && fail "$1"
  RC=0
  wait "$GUI_PID" || RC=$?
  GUI_PID=
}

# told_and_failed NAME WHEN [env...]: the GUI (with env) shows a message box
# titled 若纳; once it is closed the GUI ends, and not with status 0.
told_and_failed() {
  local name="$1" when="$2" box=
  shift 2
  env RONAVI_DATA_DIR="$(winp "$T/data")" RONAVI_STATIC_DIR="$(winp "$STATIC")" "$@" \
    wine "$W/ronavi.exe" >"$T/gui-$name.out" 2>&1 &
  GUI_PID=$!
  for _ in $(seq 300); do
    box=$(python3 "$RONAVI_SRC/tests/process/x11_tools.py" find "若纳" || true)
    [ -n "$box" ] && break
    sleep 0.1
  done
  [ -n "$box" ] || fail "no message box $when"
  python3 "$RONAVI_SRC/tests/process/x11_tools.py" close "${box%% *}"
  gui_ends "the GUI did not end after the message box"
  [ "$RC" != 0 ] || fail "the GUI reported success $when"
}

# No browser at all: a message box tells the user; the GUI then ends.
told_and_failed none "without a browser"
echo "ok: without a browser the user is told and the GUI ends (status $RC)"

# A browser that cannot start (here: not a program at all): the user is
# told, and the GUI does not end as if all went well.
mkdir -p "$T/broken"
printf 'not a program\n' >"$T/broken/msedge.exe"
told_and_failed broken "when the browser cannot start" RONAVI_BROWSER="$(winp "$T/broken/msedge.exe")"
echo "ok: a browser that cannot start is reported and the GUI ends (status $RC)"

# `--no-window` keeps a hidden window for close messages (taskkill without
# /F, the end of the session); Wine makes it only where there is a display,
# so it is tried here. The message ends the GUI with 0.
env RONAVI_DATA_DIR="$(winp "$T/data")" RONAVI_STATIC_DIR="$(winp "$STATIC")" \
  wine "$W/ronavi.exe" --no-window >"$T/gui-headless.out" 2>&1 &
GUI_PID=$!
for _ in $(seq 600); do grep -q 'token=' "$T/gui-headless.out" 2>/dev/null && break; sleep 0.1; done
grep -q 'token=' "$T/gui-headless.out" || fail "--no-window printed no address"
timeout 60 wine taskkill /IM ronavi.exe >"$T/taskkill.log" 2>&1 || fail "taskkill failed"
gui_ends "--no-window is still running 10 s after the close message"
[ "$RC" = 0 ] || fail "--no-window ended with $RC after the close message"
echo "ok: a close message ends --no-window with 0"
