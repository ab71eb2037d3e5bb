# Helpers shared by the native process tests (lib.sh) and the Wine tests
# (tests/wine/lib.sh); they set nothing but these functions. The caller
# makes the scratch folder T and names the portal simulator PORTAL_SIM; the
# GUI under test runs as GUI_PID, the simulator as SIM_PID.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

expect_eq() {
  [ "$1" = "$2" ] || fail "$3: expected [$2], got [$1]"
}

# stop_pids PID...: SIGTERM to each and wait for it; empty ones are skipped.
stop_pids() {
  local p
  for p in "$@"; do
    [ -n "$p" ] || continue
    kill -TERM "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  return 0
}

# cleanup: stops the GUI and the simulator and removes T (the caller's
# EXIT trap; a test with more processes stops them first).
cleanup() {
  stop_pids "${GUI_PID:-}" "${SIM_PID:-}"
  rm -rf "$T"
}

# wait_grep FILE PATTERN [TRIES]: until FILE holds PATTERN, 0.05 s apart
# (100 tries by default); false when it never does.
wait_grep() {
  local i
  for i in $(seq "${3:-100}"); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# start_server NAME PROGRAM [options...]: a simulator on an ephemeral port,
# its port in $T/NAME.port and its output in $T/NAME.log; SERVER_PID and
# SERVER_URL afterwards.
start_server() {
  local name="$1" prog="$2" i
  shift 2
  rm -f "$T/$name.port"
  "$prog" --port 0 --port-file "$T/$name.port" "$@" >"$T/$name.log" 2>&1 &
  SERVER_PID=$!
  for i in $(seq 200); do
    [ -s "$T/$name.port" ] && break
    sleep 0.05
  done
  [ -s "$T/$name.port" ] || fail "$(basename "$prog") did not start: $(cat "$T/$name.log")"
  SERVER_URL="http://127.0.0.1:$(cat "$T/$name.port")"
}

# start_sim [simulator options...]: the portal simulator; BASE is its URL.
start_sim() {
  start_server sim "$PORTAL_SIM" "$@"
  SIM_PID=$SERVER_PID BASE=$SERVER_URL
}

# wait_url_line TRIES PAUSE: until the GUI has written its first line to
# $T/gui.out; fails when it ends first.
wait_url_line() {
  local i
  for i in $(seq "$1"); do
    [ -s "$T/gui.out" ] && grep -q $'\n' "$T/gui.out" && break
    kill -0 "$GUI_PID" 2>/dev/null || fail "the GUI ended early: $(cat "$T/gui.err")"
    sleep "$2"
  done
}

# parse_url_line LINE: the page address with its token; URL, PORT, TOKEN and
# U (the channel's origin) afterwards.
parse_url_line() {
  URL="$1"
  [[ "$URL" =~ ^http://127\.0\.0\.1:([0-9]+)/#token=([0-9a-f]{64})$ ]] || fail "URL line: [$URL]"
  PORT=${BASH_REMATCH[1]}
  TOKEN=${BASH_REMATCH[2]}
  U="http://127.0.0.1:$PORT"
}

# expect_gui_exit STATUS WHAT: waits for the GUI to end and checks how.
expect_gui_exit() {
  local rc=0
  wait "$GUI_PID" || rc=$?
  GUI_PID=
  expect_eq "$rc" "$1" "$2"
}
