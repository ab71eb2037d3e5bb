#!/usr/bin/env bash
# `ronavi --watch` against real kernel events: the portal simulator in one
# network namespace, the watcher in another, joined by a veth pair. The
# session is dropped and the link taken down and up; the watcher's network
# pass must log in again. The resume comes from a stand-in logind on a
# private bus named as the system bus (there is no logind here). Skipped
# where namespaces cannot be made.
source "$(dirname "$0")/lib.sh"
source "$RONAVI_SRC/tests/process/netns.sh"
if ! netns_possible; then
  echo "SKIP: no network namespaces here (needs root and ip netns)"
  exit 0
fi
on_private_bus "$@"

UID_OK=202312345678
PW='p@ss+w#rd%/中文'
WATCH_PID= SYSBUS_PID= LOGIND_PID=
trap 'stop_pids "$WATCH_PID" "$LOGIND_PID" "$SYSBUS_PID"; netns_down; cleanup' EXIT

mkdir -p "$T/sysbus"
sed "s|unix:dir=[^<]*|unix:dir=$T/sysbus|" "$RONAVI_BUS_CONFIG" >"$T/sysbus.conf"
dbus-daemon --config-file="$T/sysbus.conf" --nofork --nopidfile --print-address=3 3>"$T/sysbus.addr" \
  2>"$T/sysbus.log" &
SYSBUS_PID=$!
wait_grep "$T/sysbus.addr" . 100 || fail "no stand-in system bus: $(cat "$T/sysbus.log")"
export DBUS_SYSTEM_BUS_ADDRESS
DBUS_SYSTEM_BUS_ADDRESS=$(head -n1 "$T/sysbus.addr")
"${RONAVI_BUILD:-$(dirname "$RONAVI_BIN")}/ronavi_fake_logind" >"$T/logind.out" 2>&1 &
LOGIND_PID=$!
wait_grep "$T/logind.out" ready 100 || fail "no stand-in logind: $(cat "$T/logind.out")"

netns_up
start_portal_in_ns --account "$UID_OK:$PW"
store_password "$UID_OK" "$PW"
new_data_dir watch
write_config uid="\"$UID_OK\"" url="\"$BASE\"" trigger_time='"07:00"'

ip netns exec "$NS_CLIENT" "$RONAVI_BIN" --watch >"$T/watch.out" 2>&1 &
WATCH_PID=$!
wait_grep "$RONAVI_DATA_DIR/ronavi.log" "watch: 开始监听" 200 || fail "watcher did not start: $(cat "$T/watch.out")"

# wait_session WANT TRIES: until the simulator has WANT online, 0.1 s apart.
wait_session() {
  local i
  for i in $(seq "$2"); do
    [ "$(sim_session)" = "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

echo "-- a flap brings a dropped session back"
expect_eq "$(sim_session)" None "nobody online at the start"
flap_link
wait_session "$UID_OK" 100 || fail "no login after the flap: $(tail -n5 "$RONAVI_DATA_DIR/ronavi.log")"
wait_grep "$RONAVI_DATA_DIR/ronavi.log" "ensure: trigger=network outcome=settled tries=1" 100 || fail "no network pass line"

echo "-- a flap while online logs in nobody and writes nothing"
lines_before=$(find "$RONAVI_DATA_DIR/logs" -name '*.jsonl' -exec cat {} + | wc -l)
flap_link
wait_grep "$RONAVI_DATA_DIR/ronavi.log" "ensure: trigger=network outcome=online tries=0" 100 || fail "no online pass"
expect_eq "$(find "$RONAVI_DATA_DIR/logs" -name '*.jsonl' -exec cat {} + | wc -l)" "$lines_before" "day log unchanged"

echo "-- portal gone: the pass writes and switches nothing"
stop_pids "$FWD_PID"
FWD_PID=
sim_ns state '{"session": null}' >/dev/null
cp "$RONAVI_DATA_DIR/ensure_state.json" "$T/state.before"
flap_link
wait_grep "$RONAVI_DATA_DIR/ronavi.log" "ensure: trigger=network outcome=unreachable tries=0" 200 || fail "no unreachable pass"
cmp -s "$RONAVI_DATA_DIR/ensure_state.json" "$T/state.before" || fail "the state changed"
expect_eq "$(find "$RONAVI_DATA_DIR/logs" -name '*.jsonl' -exec cat {} + | wc -l)" "$lines_before" "day log unchanged"
if grep -q "切到兜底网络\|连不上校园网" "$RONAVI_DATA_DIR"/logs/*.jsonl; then fail "unreachable was recorded"; fi

echo "-- master off: events start no pass; on again without a restart"
write_config uid="\"$UID_OK\"" url="\"$BASE\"" trigger_time='"07:00"' master=false
passes=$(grep -c "ensure: trigger=network" "$RONAVI_DATA_DIR/ronavi.log" || true)
flap_link
wait_grep "$RONAVI_DATA_DIR/ronavi.log" "watch: 总开关关着" 100 || fail "the switch was not read"
write_config uid="\"$UID_OK\"" url="\"$BASE\"" trigger_time='"07:00"' master=true
flap_link
for i in $(seq 200); do
  n=$(grep -c "ensure: trigger=network" "$RONAVI_DATA_DIR/ronavi.log" || true)
  [ "$n" -gt "$((passes))" ] && break
  sleep 0.05
done
expect_eq "$(grep -c "ensure: trigger=network" "$RONAVI_DATA_DIR/ronavi.log" || true)" "$((passes + 1))" "one pass, after the switch came on"
if grep -q "outcome=master_off" "$RONAVI_DATA_DIR/ronavi.log"; then fail "a pass ran with the switch off"; fi

echo "-- resume: a wake pass when 睡眠唤醒后登录 is on, a network pass when it is off"
if grep -q "只按网络事件工作" "$RONAVI_DATA_DIR/ronavi.log"; then fail "the watcher did not see logind"; fi
FWD_PID=
ip netns exec "$NS_PORTAL" python3 "$RONAVI_SRC/tests/tools/tcp_forward.py" "$PORTAL_ADDR" 8080 "$SIM_PORT" \
  >"$T/fwd.log" 2>&1 &
FWD_PID=$!
wait_grep "$T/fwd.log" ready 200 || fail "forwarder did not start again"
write_config uid="\"$UID_OK\"" url="\"$BASE\"" trigger_time='"07:00"' wake_login=true
sim_ns state '{"session": null}' >/dev/null
kill -USR1 "$LOGIND_PID"
wait_grep "$RONAVI_DATA_DIR/ronavi.log" "ensure: trigger=wake outcome=" 200 || fail "no wake pass"
wait_session "$UID_OK" 100 || fail "no login after the resume"
write_config uid="\"$UID_OK\"" url="\"$BASE\"" trigger_time='"07:00"' wake_login=false
n=$(grep -c "ensure: trigger=network" "$RONAVI_DATA_DIR/ronavi.log" || true)
kill -USR1 "$LOGIND_PID"
for i in $(seq 200); do
  [ "$(grep -c "ensure: trigger=network" "$RONAVI_DATA_DIR/ronavi.log" || true)" -gt "$n" ] && break
  sleep 0.05
done
expect_eq "$(grep -c "ensure: trigger=wake" "$RONAVI_DATA_DIR/ronavi.log")" 1 "one wake pass only"
[ "$(grep -c "ensure: trigger=network" "$RONAVI_DATA_DIR/ronavi.log" || true)" -gt "$n" ] || fail "no pass after the second resume"

echo "-- SIGTERM ends it with status 0"
kill -TERM "$WATCH_PID"
set +e
wait "$WATCH_PID"
rc=$?
set -e
WATCH_PID=
expect_eq "$rc" 0 "exit status"
echo "PASS"
