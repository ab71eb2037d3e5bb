# Shared helpers of the process tests: a campus portal simulator, the GUI
# without its window, a data directory of our own, a pinned clock for the
# program, and checks (more in common.sh).
# Sourced by tests/process/test_*.sh; RONAVI_BIN, RONAVI_SIM and RONAVI_SRC
# come from ctest.
set -euo pipefail

: "${RONAVI_BIN:?}" "${RONAVI_SIM:?}" "${RONAVI_SRC:?}"
source "$RONAVI_SRC/tests/process/common.sh"

# Re-run the calling script on a private session bus with the Secret Service
# and the notification recorder, unless that is done already.
on_private_bus() {
  if [ -z "${RONAVI_BUS_ROOT:-}" ]; then
    local recorder="${RONAVI_BUILD:-$(dirname "$RONAVI_BIN")}/ronavi-notify-recorder"
    export RONAVI_NOTIFY_LOG="${TMPDIR:-/tmp}/ronavi-notify-$$.jsonl"
    [ -x "$recorder" ] && export RONAVI_NOTIFY_RECORDER="$recorder"
    exec "$RONAVI_SRC/tests/linux/run_on_private_bus.sh" bash "$0" "$@"
  fi
}

T=$(mktemp -d "${TMPDIR:-/tmp}/ronavi-proc-XXXXXX")
export TZ=Asia/Shanghai
PORTAL_SIM="$RONAVI_SIM"
GUI_PID= SIM_PID=
trap cleanup EXIT

# start_gui [ronavi args...]: `ronavi --no-window` in the background as
# GUI_PID, standard error appended to $T/gui.err; URL, PORT, TOKEN and U
# from its line, which is all it writes to standard output.
start_gui() {
  : >"$T/gui.out"
  "$RONAVI_BIN" --no-window "$@" >"$T/gui.out" 2>>"$T/gui.err" &
  GUI_PID=$!
  wait_url_line 200 0.05
  parse_url_line "$(head -n1 "$T/gui.out")"
  expect_eq "$(wc -l <"$T/gui.out")" 1 "one line on standard output"
}

# sim PATH [JSON]: POST to the simulator's admin endpoint (GET without JSON).
sim() {
  if [ $# -ge 2 ]; then
    curl -fsS -X POST -H 'Content-Type: application/json' --data "$2" "$BASE/__sim/$1"
  else
    curl -fsS "$BASE/__sim/$1"
  fi
}

# new_data_dir NAME: a fresh data directory for one scenario.
new_data_dir() {
  export RONAVI_DATA_DIR="$T/$1"
  mkdir -p "$RONAVI_DATA_DIR"
}

# write_config KEY=JSON...: config_v2.json with these values over a base.
write_config() {
  python3 - "$RONAVI_DATA_DIR/config_v2.json" "$@" <<'PY'
import json, sys
path, pairs = sys.argv[1], sys.argv[2:]
cfg = {"uid": "", "url": "", "login_retries": 1, "retry_seconds": 5}
for p in pairs:
    k, v = p.split("=", 1)
    cfg[k] = json.loads(v)
open(path, "w", encoding="utf-8").write(json.dumps(cfg, ensure_ascii=False, indent=2))
PY
}

# store_password UID PASSWORD: seeds the Secret Service as a user could.
store_password() {
  printf '%s' "$2" | secret-tool store --label="Ronavi $1" target "$1@Ronavi"
}

# ensure_at "YYYY-MM-DD HH:MM:SS" [ronavi args...]: one keep-online run with
# the program's clock pinned to that start; status in RC, output in OUT.
ensure_at() {
  local when="$1"
  shift
  set +e
  # libfaketime is preloaded ahead of the sanitizer runtime in the
  # sanitizer build; the order does not matter for what it wraps.
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
    FAKETIME_DONT_FAKE_MONOTONIC=1 faketime "$when" "$RONAVI_BIN" --ensure "$@" >"$T/out" 2>&1
  RC=$?
  set -e
  OUT=$(cat "$T/out")
  cat "$T/out" >>"$T/all-output"
}

# day_texts DATE: "level text" per day-log line.
day_texts() {
  local f="$RONAVI_DATA_DIR/logs/$1.jsonl"
  [ -f "$f" ] || return 0
  python3 -c '
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    if line.strip():
        e = json.loads(line)
        print(e["level"], e["text"])
' "$f"
}

# state_get EXPR: a Python expression over the run state `s`.
state_get() {
  python3 -c '
import json, sys
s = json.load(open(sys.argv[1], encoding="utf-8"))
v = eval(sys.argv[2])
print(json.dumps(v, ensure_ascii=False) if not isinstance(v, str) else v)
' "$RONAVI_DATA_DIR/ensure_state.json" "$1"
}

# last_log_line: the newest "ensure: trigger=..." line of the engineering log.
last_run_line() {
  grep -o 'ensure: trigger=.*' "$RONAVI_DATA_DIR/ronavi.log" | tail -n1
}

# Toasts recorded on the private bus: "summary|body" per line.
toasts() {
  [ -f "${RONAVI_NOTIFY_LOG:-/nonexistent}" ] || return 0
  python3 -c '
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    if line.strip():
        n = json.loads(line)
        print(n["summary"] + "|" + n["body"])
' "$RONAVI_NOTIFY_LOG"
}

# no_secret_anywhere SECRET: neither the password nor its percent-encoded
# form is in any file of the test folder or in any output.
no_secret_anywhere() {
  local enc
  enc=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1")
  for s in "$1" "$enc"; do
    if grep -rqaF -- "$s" "$T" "${RONAVI_NOTIFY_LOG:-/dev/null}"; then
      grep -rlaF -- "$s" "$T" >&2
      fail "the password appears in a file"
    fi
  done
}
