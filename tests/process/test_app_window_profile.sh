#!/usr/bin/env bash
# The Windows window's browser session keeps no address: Debian's Chromium,
# started with exactly the arguments the Windows shell builds (they are the
# same Chromium switches Edge and Chrome read), opens the real GUI's page
# with its token in app mode; its window is found by the exact title, and
# after it closed the token is nowhere in the profile. The same run without
# the private-session switches writes the token to History and Sessions, so
# the check would see it.
case "${RONAVI_BUILD:-}" in
  *asan*)
    echo "app window profile: skipped in the sanitizer build (nothing of ours runs in the browser)"
    exit 0
    ;;
esac
source "$(dirname "$0")/lib.sh"
# A private session keeps this GUI's single-instance lock apart from others.
on_private_bus "$@"
: "${RONAVI_BUILD:?}"
ARGS_TOOL="$RONAVI_BUILD/ronavi_app_window_args"
TOOLS="$RONAVI_SRC/tests/process/x11_tools.py"
CHROMIUM=/usr/lib/chromium/chromium
TITLE="若纳 / Ronavi"
[ -x "$CHROMIUM" ] || fail "$CHROMIUM is missing (scripts/install-deps.sh)"
for tool in Xvfb xwininfo; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh)"
done

XVFB_PID= BROWSER_PID=
stop_all() {
  stop_pids "$BROWSER_PID" "$XVFB_PID"
  cleanup
}
trap stop_all EXIT

exec 3>"$T/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$T/xvfb.log" 2>&1 &
XVFB_PID=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$T/display" ] && break; sleep 0.05; done
[ -s "$T/display" ] || fail "Xvfb did not start: $(cat "$T/xvfb.log")"
export DISPLAY=":$(head -n1 "$T/display")"
unset WAYLAND_DISPLAY

new_data_dir gui
export RONAVI_STATIC_DIR="$T/static"
mkdir -p "$RONAVI_STATIC_DIR"
printf '<!doctype html><meta charset="utf-8"><title>%s</title><p>若纳</p>\n' "$TITLE" >"$RONAVI_STATIC_DIR/index.html"
start_gui

# open_window NAME [drop-switch...]: the browser on the page with the
# Windows shell's arguments (less those named) and its own profile folder;
# waits for the window by its exact title, closes it the way a window
# manager does and waits for the browser to end.
open_window() {
  local name="$1" w id i
  shift
  local -a args=()
  mapfile -t args < <("$ARGS_TOOL" "$URL" "$T/$name-profile")
  local -a keep=()
  for a in "${args[@]}"; do
    local drop=
    for d in "$@"; do [ "$a" = "$d" ] && drop=1; done
    [ -n "$drop" ] || keep+=("$a")
  done
  # Chromium's sandbox needs what a test container may lack (root, user
  # namespaces); it plays no part in what is written to the profile.
  keep+=(--no-sandbox)
  "$CHROMIUM" "${keep[@]}" >"$T/$name.log" 2>&1 &
  BROWSER_PID=$!
  w=
  for i in $(seq 300); do
    w=$(python3 "$TOOLS" find "$TITLE" 2>/dev/null || true)
    [ -n "$w" ] && break
    kill -0 "$BROWSER_PID" 2>/dev/null || fail "$name: the browser ended early: $(tail -n 5 "$T/$name.log")"
    sleep 0.1
  done
  [ -n "$w" ] || fail "$name: no window titled exactly '$TITLE'"
  # The title is the page's once it has loaded: the visit is made. Closing
  # now is enough for a normal session to write it (the control run).
  id=${w%% *}
  python3 "$TOOLS" close "$id"
  for i in $(seq 150); do kill -0 "$BROWSER_PID" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$BROWSER_PID" 2>/dev/null && fail "$name: the browser is still running 15 s after its window closed"
  wait "$BROWSER_PID" 2>/dev/null || true
  BROWSER_PID=
}

open_window private
if grep -rlaF -- "$TOKEN" "$T/private-profile" >"$T/private.hits"; then
  fail "the token was written to the private profile: $(cat "$T/private.hits")"
fi
echo "ok: app window found by its title; no address with the token in its profile"

open_window normal --inprivate --incognito
grep -rqaF -- "$TOKEN" "$T/normal-profile" || fail "control run: a normal session should have kept the address"
echo "ok: control: a normal session keeps it ($(grep -rlaF -- "$TOKEN" "$T/normal-profile" | sed "s|$T/normal-profile/||" | tr '\n' ' '))"
