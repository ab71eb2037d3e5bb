#!/usr/bin/env bash
# How fast `ronavi --watch` brings a dropped session back, on real kernel
# events: the portal simulator in one network namespace, the watcher (with
# a private session bus and keyring) in another, joined by a veth pair with
# addresses of 198.51.100.0/24 inside the namespaces only.
#
#   1. FLAPS times: the session is dropped, the link taken down and up and
#      the default route added again (as DHCP would); the time from the
#      link coming back to the simulator seeing the login.
#   2. Ten flaps in five seconds: how many passes they cost.
#
# Needs root (ip netns). Prints the figures; uses the Release tree of
# bench/run.sh (build-bench/) unless BENCH_BUILD names another.
#
#   sudo bash bench/watch.sh
#   BENCH_FLAPS=15 bash bench/watch.sh
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BENCH_BUILD:-$ROOT/build-bench}"
FLAPS="${BENCH_FLAPS:-9}"

if [ -z "${RONAVI_BUS_ROOT:-}" ]; then
  if [ "${BENCH_SKIP_BUILD:-0}" != 1 ]; then
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DRONAVI_TESTS=OFF >/dev/null
    cmake --build "$BUILD" -j"${JOBS:-$(nproc)}" --target ronavi ronavi-portal-sim
  fi
  exec "$ROOT/tests/linux/run_on_private_bus.sh" bash "$0" "$@"
fi

export RONAVI_BIN="$BUILD/ronavi" RONAVI_SIM="$BUILD/ronavi-portal-sim" RONAVI_SRC="$ROOT"
source "$ROOT/tests/process/lib.sh"
source "$ROOT/tests/process/netns.sh"
netns_possible || fail "no network namespaces here (run as root)"

UID_OK=202312345678
PW='bench-password'
WATCH_PID=
trap 'stop_pids "$WATCH_PID"; netns_down; cleanup' EXIT
netns_up
start_portal_in_ns --account "$UID_OK:$PW"
store_password "$UID_OK" "$PW"
new_data_dir watch
write_config uid="\"$UID_OK\"" url="\"$BASE\"" trigger_time='"07:00"'
LOG="$RONAVI_DATA_DIR/ronavi.log"

ip netns exec "$NS_CLIENT" "$RONAVI_BIN" --watch >"$T/watch.out" 2>&1 &
WATCH_PID=$!
wait_grep "$LOG" "watch: 开始监听" 200 || fail "watcher did not start: $(cat "$T/watch.out")"
sleep 0.5
echo "watcher RSS: $(awk '/VmRSS/ {print $2, $3}' /proc/$WATCH_PID/status)"

passes() { grep -c "ensure: trigger=network" "$LOG" || true; }
now() { date +%s.%N; }

# until the pass count is above $1 and no new pass came for $2 seconds
settle_passes() {
  local last n since
  last=$(passes)
  since=$(now)
  while true; do
    n=$(passes)
    if [ "$n" != "$last" ]; then
      last=$n
      since=$(now)
    fi
    if [ "$n" -gt "$1" ] && python3 -c "import sys; a, b, q = map(float, sys.argv[1:]); sys.exit(a - b <= q)" \
      "$(now)" "$since" "$2"; then
      return 0
    fi
    sleep 0.1
  done
}

times=()
for i in $(seq "$FLAPS"); do
  before=$(passes)
  sim_ns state '{"session": null}' >/dev/null
  ip -n "$NS_CLIENT" link set vc-$$ down
  t0=$(now)
  ip -n "$NS_CLIENT" link set vc-$$ up
  ip -n "$NS_CLIENT" route replace default via "$PORTAL_ADDR"
  until [ "$(sim_session)" = "$UID_OK" ]; do sleep 0.01; done
  t1=$(now)
  times+=("$(python3 -c "print(round(float('$t1') - float('$t0'), 3))")")
  settle_passes "$before" 1.5
done
median=$(printf '%s\n' "${times[@]}" | sort -n |
  awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}')
echo "link back to login seen by the portal, $FLAPS flaps: median ${median} s (each: ${times[*]})"

before=$(passes)
for i in $(seq 10); do
  ip -n "$NS_CLIENT" link set vc-$$ down
  sleep 0.25
  ip -n "$NS_CLIENT" link set vc-$$ up
  ip -n "$NS_CLIENT" route replace default via "$PORTAL_ADDR"
  sleep 0.25
done
settle_passes "$before" 3
echo "10 flaps in 5 s: $(( $(passes) - before )) passes"
echo "watcher RSS after: $(awk '/VmRSS/ {print $2, $3}' /proc/$WATCH_PID/status)," \
  "CPU ticks: $(awk '{print $14 + $15}' /proc/$WATCH_PID/stat)"
