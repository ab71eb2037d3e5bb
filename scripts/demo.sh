#!/usr/bin/env bash
# The main job, end to end on this machine: installs what is needed, builds,
# starts the campus portal simulator with a demo account, stores the demo
# password in a Secret Service of its own and runs keep-online passes that
# you can watch: the portal first closed, then open, then a later pass of
# the same day. Ends with a settled day. Each pass prints a short summary;
# RONAVI_DEMO_FULL=1 prints the day log and the run state files whole.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

if [ -z "${RONAVI_BUS_ROOT:-}" ]; then
  mkdir -p build
  steps_log="$ROOT/build/demo-setup.log"
  echo "installing packages and building ronavi (output in $steps_log)…"
  if ! { bash scripts/install-deps.sh &&
         cmake -S . -B build -DCMAKE_BUILD_TYPE=Debug &&
         cmake --build build -j"$(nproc)" --target ronavi ronavi-portal-sim ronavi-notify-recorder; } >"$steps_log" 2>&1; then
    tail -n 30 "$steps_log" >&2
    echo "demo: the set-up failed; the whole output is in $steps_log" >&2
    exit 1
  fi
  echo "built: $(build/ronavi --version 2>/dev/null | head -n1)"
  export RONAVI_NOTIFY_RECORDER="$ROOT/build/ronavi-notify-recorder"
  export RONAVI_NOTIFY_LOG="${TMPDIR:-/tmp}/ronavi-demo-toasts.jsonl"
  rm -f "$RONAVI_NOTIFY_LOG"
  # A private session bus with the Secret Service and a notification
  # server that prints what it is asked to show.
  exec tests/linux/run_on_private_bus.sh bash "$0" "$@"
fi

DEMO_UID=20231234567
DEMO_PW='demo-Pass#1'
work=$(mktemp -d "${TMPDIR:-/tmp}/ronavi-demo-XXXXXX")
export RONAVI_DATA_DIR="$work/data"
mkdir -p "$RONAVI_DATA_DIR"

build/ronavi-portal-sim --port 0 --port-file "$work/port" --account "$DEMO_UID:$DEMO_PW" >"$work/sim.log" 2>&1 &
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
BASE="http://127.0.0.1:$(cat "$work/port")"
echo "campus portal simulator at $BASE, demo account $DEMO_UID"

cat >"$RONAVI_DATA_DIR/config_v2.json" <<JSON
{
  "uid": "$DEMO_UID",
  "url": "$BASE",
  "server_name": "127.0.0.1",
  "trigger_time": "07:30",
  "login_retries": 1
}
JSON
printf '%s' "$DEMO_PW" | secret-tool store --label="Ronavi $DEMO_UID" target "$DEMO_UID@Ronavi"
echo "password stored in the Secret Service (target $DEMO_UID@Ronavi)"

# What a pass left: its engineering-log line, the day log's new lines and
# the run state in one line each (whole files with RONAVI_DEMO_FULL=1).
DAYLOG_SEEN=0
show() {
  echo "  engineering log: $(grep -o 'ensure: trigger=.*' "$RONAVI_DATA_DIR/ronavi.log" | tail -n1)"
  local daylog="$RONAVI_DATA_DIR/logs/$TODAY.jsonl" state="$RONAVI_DATA_DIR/ensure_state.json"
  if [ "${RONAVI_DEMO_FULL:-0}" = 1 ]; then
    echo "  day log ($TODAY):"
    sed 's/^/    /' "$daylog" 2>/dev/null || echo "    (empty)"
    echo "  run state:"
    sed 's/^/    /' "$state" 2>/dev/null || echo "    (none)"
  else
    python3 - "$daylog" "$state" "$DAYLOG_SEEN" <<'PY'
import json, os, sys
daylog, state, seen = sys.argv[1], sys.argv[2], int(sys.argv[3])
lines = [json.loads(l) for l in open(daylog, encoding="utf-8") if l.strip()] if os.path.exists(daylog) else []
new = lines[seen:]
print(f"  day log: {len(new)} new line(s):" if new else "  day log: nothing written")
for e in new:
    print(f"    {e.get('ts', '')} {e.get('level', ''):<6} {e.get('text', '')}")
if os.path.exists(state):
    st = json.load(open(state, encoding="utf-8"))
    lr = st.get("last_result") or {}
    res = f"{lr.get('outcome', '—')} at {lr.get('date', '')} {lr.get('time', '')}, {lr.get('tries', 0)} tries" if lr else "none"
    print(f"  run state: settled {st.get('last_settle_date') or 'not yet'} · last result {res} · "
          f"maintenance streak {st.get('maintenance_streak', 0)}")
else:
    print("  run state: (none)")
PY
  fi
  DAYLOG_SEEN=$(grep -c . "$RONAVI_DATA_DIR/logs/$TODAY.jsonl" 2>/dev/null || true)
  echo
}

# Each pass runs with the program's clock set to a morning time of today,
# so the demo tells the same story whenever it is started.
TODAY=$(date +%F)
pass() {
  echo "== $3  ronavi --ensure --trigger $1   ($2)"
  FAKETIME_DONT_FAKE_MONOTONIC=1 faketime "$TODAY $3" build/ronavi --ensure --trigger "$1" || echo "  (exit status $?)"
  show
}

curl -fsS -X POST -H 'Content-Type: application/json' \
  --data '{"login_answer": "not_jsonp"}' "$BASE/__sim/state" >/dev/null
pass boot "the portal answers with a maintenance page" 06:55:00
curl -fsS -X POST "$BASE/__sim/reset" >/dev/null
pass calendar "the portal works again: the run logs in and settles the day" 07:05:00
pass patrol "a later pass the same day: already settled, nothing written" 07:35:00

if [ -s "${RONAVI_NOTIFY_LOG:-/nonexistent}" ]; then
  echo "== toasts shown"
  if [ "${RONAVI_DEMO_FULL:-0}" = 1 ]; then
    sed 's/^/  /' "$RONAVI_NOTIFY_LOG"
  else
    python3 - "$RONAVI_NOTIFY_LOG" <<'PY'
import json, sys
for l in open(sys.argv[1], encoding="utf-8"):
    if l.strip():
        t = json.loads(l)
        print(f"  {t.get('summary', '')} — {t.get('body', '')}")
PY
  fi
fi
grep -q '"outcome": "ok"' "$RONAVI_DATA_DIR/ensure_state.json" && echo "settled: the demo account is online."

# The window on the demo account, with the simulator still up. Without a
# display the page is served for a browser for a while instead.
# RONAVI_DEMO_WINDOW=0 skips this part.
if [ "${RONAVI_DEMO_WINDOW:-1}" = 1 ]; then
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "== the window: 若纳 opens on the demo account; close it to end the demo"
    build/ronavi || echo "  (exit status $?)"
  else
    echo "== no display: open the address below in a browser (served for 10 minutes; Ctrl+C ends it)"
    timeout 600 build/ronavi --no-window || true
  fi
fi
