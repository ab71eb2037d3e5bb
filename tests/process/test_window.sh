#!/usr/bin/env bash
# The real window on a virtual X server: `ronavi` opens its 560 x 640
# window titled "若纳 / Ronavi", publishes its presence for the toasts, the
# page loads and paints, its title row drags the window, the token is on
# no command line, a second launch
# with a deep link exits 0 and reaches the open page, SIGTERM ends the GUI
# with 0 and takes the presence away, and the lock is free again: a new
# start opens, with rounded corners now that a compositor runs, and closing
# its window the way a window manager does ends it with 0.
source "$(dirname "$0")/lib.sh"
on_private_bus "$@"

TOOLS="$RONAVI_SRC/tests/process/x11_tools.py"
TITLE="若纳 / Ronavi"
for tool in Xvfb xwininfo xwd xcompmgr; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh)"
done
if ldd "$RONAVI_BIN" 2>/dev/null | grep -q libasan; then
  # Sanitizer build: memory errors and undefined behaviour are checked, not
  # leaks. GCC 12's leak checker crashes reading the thread-local storage of
  # the loaded window module ("Tracer caught signal 11"), and the GUI keeps
  # its bridge object to the end of the process on purpose, which the
  # checker reports as lost.
  echo "note: sanitizer build, leak check off for the window"
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
fi

XVFB_PID=
GUI_PID=
COMP_PID=
stop_all() {
  [ -n "$GUI_PID" ] && kill -KILL "$GUI_PID" 2>/dev/null
  [ -n "$COMP_PID" ] && kill "$COMP_PID" 2>/dev/null
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null
  wait 2>/dev/null
  cleanup
}
trap stop_all EXIT

# A display of our own on a free number.
exec 3>"$T/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$T/xvfb.log" 2>&1 &
XVFB_PID=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$T/display" ] && break; sleep 0.05; done
[ -s "$T/display" ] || fail "Xvfb did not start: $(cat "$T/xvfb.log")"
export DISPLAY=":$(head -n1 "$T/display")"
unset WAYLAND_DISPLAY

new_data_dir gui
export RONAVI_STATIC_DIR="$RONAVI_SRC/src/app/static"
if [ ! -f "$RONAVI_STATIC_DIR/index.html" ]; then
  export RONAVI_STATIC_DIR="$T/static"
  mkdir -p "$RONAVI_STATIC_DIR"
  cat >"$RONAVI_STATIC_DIR/index.html" <<'HTML'
<!doctype html><html><head><meta charset="utf-8"><title>若纳 / Ronavi</title></head>
<body style="margin:0;background:#e9e7f2"><div id="bar" style="height:48px;background:#5b4bd6;color:#fff">若纳</div>
<script>
document.getElementById('bar').addEventListener('mousedown', (e) => {
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ronavi;
  if (e.button === 0 && h) { e.preventDefault(); h.postMessage({drag: true}); }
});
</script></body></html>
HTML
fi
PRESENCE="$XDG_RUNTIME_DIR/ronavi/gui-window.json"

# start_gui NAME: the GUI in the background, GUI_PID set.
start_gui() {
  "$RONAVI_BIN" >"$T/$1.log" 2>&1 &
  GUI_PID=$!
}

# wait_window: WIN (id W H X Y mapped) once the window is on screen.
wait_window() {
  WIN=
  for _ in $(seq 200); do
    kill -0 "$GUI_PID" 2>/dev/null || fail "the GUI ended early: $(tail -n 20 "$T"/gui*.log)"
    WIN=$(python3 "$TOOLS" find "$TITLE" || true)
    [ -n "$WIN" ] && [ "${WIN##* }" = 1 ] && return 0
    sleep 0.1
  done
  fail "no window titled $TITLE after 20 s"
}

# wait_exit SECONDS: RC is the GUI's exit status once it ended.
wait_exit() {
  for _ in $(seq $(($1 * 10))); do
    kill -0 "$GUI_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$GUI_PID" 2>/dev/null && fail "the GUI is still running after $1 s"
  set +e
  wait "$GUI_PID"
  RC=$?
  set -e
  GUI_PID=
}

# descendants PID: the process and everything it started.
descendants() {
  local all=("$1") i=0 kid
  while [ $i -lt ${#all[@]} ]; do
    for kid in $(ps -o pid= --ppid "${all[$i]}" 2>/dev/null); do all+=("$kid"); done
    i=$((i + 1))
  done
  echo "${all[@]}"
}

start_gui gui1
wait_window
read -r wid w h x y _ <<<"$WIN"
expect_eq "${w}x${h}" "560x640" "window size"
python3 - "$PRESENCE" "$GUI_PID" <<'PY' || fail "presence file: $(cat "$PRESENCE" 2>/dev/null)"
import json, sys
s = json.load(open(sys.argv[1]))
assert s["pid"] == int(sys.argv[2]) and s["shown"] is True and s["minimized"] is False, s
PY
echo "ok: the window is up and its presence published"
# The icon a window manager and task switcher show.
sizes=$(python3 "$TOOLS" icon "$wid")
[ -n "$sizes" ] || fail "no _NET_WM_ICON on the window"
echo "ok: the window has an icon"

# wait_paint: STATS once the window shows more than a plain background.
wait_paint() {
  local painted=
  for _ in $(seq 100); do
    xwd -root -silent >"$T/shot.xwd"
    STATS=$(python3 "$TOOLS" region "$T/shot.xwd" "$x" "$y" "$w" "$h")
    if json_test "$STATS" 's["colours"] >= 8 and s["top_share"] < 0.995'; then
      painted=1
      break
    fi
    sleep 0.2
  done
  [ -n "$painted" ] || fail "the page never painted: $STATS"
}
json_test() {
  python3 -c 'import json, sys; s = json.loads(sys.argv[1]); sys.exit(0 if eval(sys.argv[2]) else 1)' "$1" "$2"
}

wait_paint
echo "ok: the page painted ($STATS)"
# No compositor: square corners, the page reaches the window's corner pixel.
json_test "$STATS" 's["corner"] != "#000000"' || fail "corner without a compositor: $STATS"

# Dragging the title row moves the window (no window manager here: GTK
# moves it itself).
python3 "$TOOLS" drag $((x + 150)) $((y + 18)) 120 60
moved=$(python3 "$TOOLS" find "$TITLE")
read -r _ _ _ nx ny _ <<<"$moved"
expect_eq "$nx,$ny" "$((x + 120)),$((y + 60))" "window place after a drag of the title row"
x=$nx
y=$ny
echo "ok: the title row drags the window"
if [ -n "${RONAVI_BUILD:-}" ]; then
  mkdir -p "$RONAVI_BUILD/test-artifacts"
  cp "$T/shot.xwd" "$RONAVI_BUILD/test-artifacts/window.xwd"
fi

for p in $(descendants "$GUI_PID"); do
  if tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q 'token'; then
    fail "a command line holds the token: $(tr '\0' ' ' <"/proc/$p/cmdline")"
  fi
done
echo "ok: the token is on no command line ($(descendants "$GUI_PID" | wc -w) processes)"

set +e
timeout 15 "$RONAVI_BIN" ronavi://settings >"$T/second.log" 2>&1
rc=$?
set -e
expect_eq "$rc" 0 "second launch with a deep link"
kill -0 "$GUI_PID" 2>/dev/null || fail "the first GUI ended on the second launch"
for _ in $(seq 60); do [ -f "$RONAVI_DATA_DIR/pending_view.json" ] || break; sleep 0.1; done
[ -f "$RONAVI_DATA_DIR/pending_view.json" ] && fail "the running GUI did not take the deep link"
echo "ok: a second launch hands over its deep link and exits 0"

kill -TERM "$GUI_PID"
wait_exit 10
[ "$RC" = 0 ] || fail "exit status after SIGTERM: $RC: $(tail -n 5 "$T/gui1.log")"
[ -e "$PRESENCE" ] && fail "the presence file is left after the window closed"
python3 "$TOOLS" find "$TITLE" >/dev/null && fail "the window is still there"
echo "ok: SIGTERM ends the GUI with 0"

xcompmgr >"$T/xcompmgr.log" 2>&1 &
COMP_PID=$!
start_gui gui2
wait_window
read -r wid w h x y _ <<<"$WIN"
wait_paint
# The corner pixel shows the (black) screen behind the window.
json_test "$STATS" 's["corner"] == "#000000" and s["inside"] != "#000000"' || fail "rounded corners: $STATS"
echo "ok: rounded corners on a compositing screen"
python3 "$TOOLS" close "$wid"
wait_exit 10
[ "$RC" = 0 ] || fail "exit status after the window was closed: $RC: $(tail -n 5 "$T/gui2.log")"
echo "ok: the lock was free for a new start; closing the window ends it with 0"
