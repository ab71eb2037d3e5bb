#!/usr/bin/env bash
# The bridge through the real executable: `ronavi --no-window` against the
# campus portal simulator and the Secret Service on a private bus. A first
# setup by POST /api/login stores the password in the Secret Service and in
# no file or log; a keep-online run started beside the GUI has its day-log
# lines on the event stream within 4 s.
source "$(dirname "$0")/lib.sh"
on_private_bus "$@"

UID_OK=2023123456
PW='Br1dge+pw#%/密码'
start_sim --account "$UID_OK:$PW"
new_data_dir gui
write_config "url=\"$BASE\"" 'server_name="127.0.0.1"' 'login_retries=1'
export RONAVI_STATIC_DIR="$T/static"
mkdir -p "$RONAVI_STATIC_DIR" "$T/run"
printf '<!doctype html><title>t</title>' >"$RONAVI_STATIC_DIR/index.html"

EV_PID=
trap 'stop_pids "$EV_PID"; cleanup' EXIT

# The GUI keeps its bridge to the very end of the process on purpose, so a
# leak check at exit would only report that.
XDG_RUNTIME_DIR="$T/run" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" start_gui

# call METHOD [JSON]: the envelope on standard output.
call() {
  curl -sS -X POST -H "X-Ronavi-Token: $TOKEN" -H 'Content-Type: application/json' ${2:+--data "$2"} "$U/api/$1"
}
# field ENVELOPE EXPR: a Python expression over the envelope `e`.
field() { python3 -c 'import json,sys; e=json.loads(sys.argv[1]); v=eval(sys.argv[2]); print(v if isinstance(v,str) else json.dumps(v, ensure_ascii=False))' "$1" "$2"; }

curl -sS -N "$U/api/events?token=$TOKEN" >"$T/events" &
EV_PID=$!
sleep 0.3

echo "-- first setup"
expect_eq "$(field "$(call probe)" 'e["data"]["configured"]')" false "not configured before"
BODY=$(python3 -c 'import json,sys; print(json.dumps({"sid": sys.argv[1], "password": sys.argv[2], "operator": "校园用户"}))' "$UID_OK" "$PW")
R=$(call login "$BODY")
expect_eq "$(field "$R" 'e["ok"]')" true "login answer: $R"
expect_eq "$(field "$R" 'e["data"]["result"]')" success "login result"
expect_eq "$(field "$R" 'e["data"]["uid"]')" "2023…3456" "masked number"
expect_eq "$(secret-tool lookup target "$UID_OK@Ronavi")" "$PW" "password in the Secret Service"
expect_eq "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["uid"])' "$RONAVI_DATA_DIR/config_v2.json")" "$UID_OK" "number saved"
expect_eq "$(state_get 's["cred_verified"]')" true "verified"
expect_eq "$(field "$(call probe)" 'e["data"]["configured"]')" true "configured after"
grep -q '"phase": "requesting"' "$T/events" || fail "no login progress on the stream: $(cat "$T/events")"

echo "-- a keep-online run beside the GUI"
curl -fsS -X POST -H 'Content-Type: application/json' --data '{"session": null}' "$BASE/__sim/state" >/dev/null
# The next morning in effect: the day is not settled yet.
python3 - "$RONAVI_DATA_DIR/ensure_state.json" <<'PY'
import json, sys
p = sys.argv[1]
s = json.load(open(p, encoding="utf-8"))
s["last_settle_date"] = None
json.dump(s, open(p, "w", encoding="utf-8"), ensure_ascii=False, indent=2)
PY
# One event per line; a count of 0 is an answer, not a failure.
reach() { grep -c '"text": "网络可达"' "$T/events" || true; }
# The login's own day-log lines reach the stream first (the watcher polls).
for _ in $(seq 80); do
  [ "$(reach)" -gt 0 ] && break
  sleep 0.05
done
before=$(reach)
XDG_RUNTIME_DIR="$T/run" "$RONAVI_BIN" --ensure --trigger patrol >"$T/ensure.out" 2>&1 || fail "ensure: $(cat "$T/ensure.out")"
start=$(date +%s.%N)
for _ in $(seq 80); do
  [ "$(reach)" -gt "$before" ] && break
  sleep 0.05
done
[ "$(reach)" -gt "$before" ] || fail "the run's day log did not reach the stream: $(cat "$T/events")"
python3 -c 'import sys,time; d=time.time()-float(sys.argv[1]); sys.exit(0 if d < 4 else 1)' "$start" || fail "too late"
grep -q '"day_label": "今天"' "$T/events" || fail "day label"

echo "-- the page's reset leaves foreign files"
printf 'mine' >"$RONAVI_DATA_DIR/notes.txt"
R=$(call resetData)
expect_eq "$(field "$R" 'e["data"]["cleared"]')" true "reset: $R"
[ -f "$RONAVI_DATA_DIR/notes.txt" ] || fail "a foreign file was removed"
[ -f "$RONAVI_DATA_DIR/config_v2.json" ] && fail "the configuration is still there"
[ -z "$(secret-tool lookup target "$UID_OK@Ronavi" || true)" ] || fail "the password is still stored"

stop_pids "$EV_PID"
EV_PID=
kill -TERM "$GUI_PID"
expect_gui_exit 0 "exit status after SIGTERM"
if grep -qE 'Sanitizer|runtime error' "$T/gui.err"; then fail "sanitizer report: $(head -n 30 "$T/gui.err")"; fi
no_secret_anywhere "$PW"
echo "ok"
