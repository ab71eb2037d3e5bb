#!/usr/bin/env bash
# Start-up of the window on this machine: from `ronavi` starting to the
# window on screen, the page's first contentful paint and its first
# answered `probe`, and the window's memory once it settled (PSS and RSS
# summed over ronavi and the WebKit processes it started). For comparison,
# `ronavi --no-window`: to its address line and to a first `probe` answered
# through the channel. As the memory baseline, the smallest WebKitGTK window
# (bench/minimal_window.c: default context and settings) showing the same
# page from a `ronavi --no-window` of its own, measured in the same run
# (with and without hardware acceleration); its figure counts the window's
# processes and the serving `ronavi`, as the window's figure does.
#
#   bench/startup.sh [RUNS]      (default 5; the first run is the cold one)
#
# RONAVI_BIN / RONAVI_SIM choose the programs (default: build/). Runs on a
# private session bus with a keyring, a portal simulator as the campus
# portal, and a virtual X server of its own (BENCH_DISPLAY=1: the current
# display instead). The window reports its milestones through
# RONAVI_STARTUP_TRACE.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BIN="${RONAVI_BIN:-$ROOT/build/ronavi}"
SIM="${RONAVI_SIM:-$ROOT/build/ronavi-portal-sim}"
RUNS="${1:-5}"
[ -x "$BIN" ] || { echo "startup: $BIN is not built" >&2; exit 1; }
[ -x "$SIM" ] || { echo "startup: $SIM is not built" >&2; exit 1; }
if [ -z "${RONAVI_BUS_ROOT:-}" ]; then
  exec "$ROOT/tests/linux/run_on_private_bus.sh" bash "$0" "$@"
fi

T=$(mktemp -d "${TMPDIR:-/tmp}/ronavi-bench-XXXXXX")
PIDS=()
finish() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$T"
}
trap finish EXIT

if [ "${BENCH_DISPLAY:-0}" != 1 ] || [ -z "${DISPLAY:-}" ]; then
  exec 3>"$T/display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$T/xvfb.log" 2>&1 &
  PIDS+=($!)
  exec 3>&-
  for _ in $(seq 100); do [ -s "$T/display" ] && break; sleep 0.05; done
  export DISPLAY=":$(head -n1 "$T/display")"
  unset WAYLAND_DISPLAY
fi

"$SIM" --port 0 --port-file "$T/sim.port" >"$T/sim.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$T/sim.port" ] && break; sleep 0.05; done
PORTAL="http://127.0.0.1:$(cat "$T/sim.port")"

export RONAVI_STATIC_DIR="${RONAVI_STATIC_DIR:-$ROOT/src/app/static}"
if [ ! -f "$RONAVI_STATIC_DIR/index.html" ]; then
  echo "startup: no page in $RONAVI_STATIC_DIR, measuring a one-call stand-in page" >&2
  export RONAVI_STATIC_DIR="$T/static"
  mkdir -p "$RONAVI_STATIC_DIR"
  cat >"$RONAVI_STATIC_DIR/index.html" <<'HTML'
<!doctype html><html><head><meta charset="utf-8"><title>若纳 / Ronavi</title></head>
<body style="margin:0;background:#e9e7f2"><h1>若纳</h1><script>
const token = new URLSearchParams(location.hash.slice(1)).get('token');
fetch('/api/probe', {method: 'POST', headers: {'X-Ronavi-Token': token, 'Content-Type': 'application/json'}, body: '{}'});
</script></body></html>
HTML
fi
export TZ=Asia/Shanghai
UID_=2023123456
printf '%s' 'bench-password' | secret-tool store --label="Ronavi $UID_" target "$UID_@Ronavi"

now_ms() { date +%s%3N; }

# descendants PID: the process and everything it started.
descendants() {
  local all=("$1") i=0 kid
  while [ $i -lt ${#all[@]} ]; do
    for kid in $(ps -o pid= --ppid "${all[$i]}" 2>/dev/null); do all+=("$kid"); done
    i=$((i + 1))
  done
  echo "${all[@]}"
}

# memory PID...: "<pss kB> <rss kB> <processes>"
memory() {
  local pss=0 rss=0 n=0 p v
  for p in "$@"; do
    [ -r "/proc/$p/smaps_rollup" ] || continue
    v=$(awk '/^Pss:/ {p=$2} /^Rss:/ {r=$2} END {print p+0, r+0}' "/proc/$p/smaps_rollup")
    pss=$((pss + ${v% *}))
    rss=$((rss + ${v#* }))
    n=$((n + 1))
  done
  echo "$pss $rss $n"
}

fresh_data_dir() {
  export RONAVI_DATA_DIR="$T/data-$1"
  mkdir -p "$RONAVI_DATA_DIR"
  printf '{"uid": "%s", "url": "%s/", "login_retries": 1, "retry_seconds": 5}' "$UID_" "$PORTAL" \
    >"$RONAVI_DATA_DIR/config_v2.json"
}

# mark FILE EVENT: the event's time, or "" when it never came.
mark() { awk -v e="$2" '$1 == e {print $2; exit}' "$1" 2>/dev/null; }

results="$T/results"
echo "run window_ms paint_ms probe_ms pss_kB rss_kB procs" >"$results"
for run in $(seq "$RUNS"); do
  fresh_data_dir "w$run"
  trace="$T/trace-$run"
  : >"$trace"
  t0=$(now_ms)
  RONAVI_STARTUP_TRACE="$trace" "$BIN" >"$T/gui-$run.log" 2>&1 &
  gui=$!
  for _ in $(seq 300); do
    [ -n "$(mark "$trace" probe)" ] && [ -n "$(mark "$trace" paint)$(mark "$trace" frame)" ] && break
    kill -0 "$gui" 2>/dev/null || break
    sleep 0.05
  done
  sleep 2  # let the page settle before the memory is read
  read -r pss rss procs <<<"$(memory $(descendants "$gui"))"
  kill -TERM "$gui" 2>/dev/null || true
  wait "$gui" 2>/dev/null || true
  rel() { local v; v=$(mark "$trace" "$1"); [ -n "$v" ] && echo $((v - t0)) || echo "-"; }
  paint=$(rel paint)
  [ "$paint" = "-" ] && paint=$(rel frame)
  echo "$run $(rel window) $paint $(rel probe) $pss $rss $procs" >>"$results"
done

# start_headless NAME: a `ronavi --no-window` on a fresh data directory;
# sets NW (its pid) and NW_URL.
start_headless() {
  fresh_data_dir "$1"
  "$BIN" --no-window >"$T/$1.out" 2>"$T/$1.err" &
  NW=$!
  NW_URL=
  for _ in $(seq 200); do
    NW_URL=$(grep -m1 -o 'http://127\.0\.0\.1:[0-9]*/#token=[0-9a-f]*' "$T/$1.out" || true)
    [ -n "$NW_URL" ] && break
    sleep 0.01
  done
  [ -n "$NW_URL" ] || { echo "startup: --no-window printed no address: $(cat "$T/$1.err")" >&2; exit 1; }
}

MINIMAL="$T/minimal_window"
# shellcheck disable=SC2046
cc -O2 -o "$MINIMAL" "$ROOT/bench/minimal_window.c" $(pkg-config --cflags --libs webkit2gtk-4.1)
echo "run variant pss_kB rss_kB procs" >"$T/minimal"
for run in $(seq "$RUNS"); do
  for variant in default no-accel; do
    start_headless "m$run-$variant"
    flags=()
    [ "$variant" = no-accel ] && flags=(--no-accel)
    # Its own cache and data folders: the default context writes there.
    XDG_CACHE_HOME="$T/mcache-$run-$variant" XDG_DATA_HOME="$T/mdata-$run-$variant" \
      "$MINIMAL" "$NW_URL" "${flags[@]}" >"$T/min-$run-$variant.out" 2>"$T/min-$run-$variant.err" &
    mw=$!
    for _ in $(seq 300); do
      grep -q loaded "$T/min-$run-$variant.out" 2>/dev/null && break
      kill -0 "$mw" 2>/dev/null || break
      sleep 0.05
    done
    sleep 2  # as for the window: settled
    read -r pss rss procs <<<"$(memory $(descendants "$mw") "$NW")"
    kill -TERM "$mw" "$NW" 2>/dev/null || true
    wait "$mw" "$NW" 2>/dev/null || true
    echo "$run $variant $pss $rss $procs" >>"$T/minimal"
  done
done

echo "headless_run url_ms probe_ms" >"$T/headless"
for run in $(seq "$RUNS"); do
  fresh_data_dir "h$run"
  t0=$(now_ms)
  "$BIN" --no-window >"$T/nw-$run.out" 2>"$T/nw-$run.err" &
  nw=$!
  url=
  for _ in $(seq 200); do
    url=$(grep -m1 -o 'http://127\.0\.0\.1:[0-9]*/#token=[0-9a-f]*' "$T/nw-$run.out" || true)
    [ -n "$url" ] && break
    sleep 0.01
  done
  t_url=$(now_ms)
  [ -n "$url" ] || { echo "startup: --no-window printed no address: $(cat "$T/nw-$run.err")" >&2; exit 1; }
  base=${url%%/#*}
  token=${url##*#token=}
  curl -s -X POST -H "X-Ronavi-Token: $token" -H 'Content-Type: application/json' --data '{}' \
    "$base/api/probe" >/dev/null
  t_probe=$(now_ms)
  kill -TERM "$nw" 2>/dev/null || true
  wait "$nw" 2>/dev/null || true
  echo "$run $((t_url - t0)) $((t_probe - t0))" >>"$T/headless"
done

python3 - "$results" "$T/headless" "$T/minimal" <<'PY'
import statistics, sys

def table(path):
    rows = [l.split() for l in open(path) if l.strip()]
    return rows[0], rows[1:]

def num(v):
    return None if v == "-" else int(v)

head, rows = table(sys.argv[1])
print("window (GTK + WebKitGTK), ms from start; memory once settled")
print("  " + "  ".join(f"{h:>9}" for h in head))
for r in rows:
    print("  " + "  ".join(f"{c:>9}" for c in r))
def med(col, rows):
    vals = [num(r[col]) for r in rows if num(r[col]) is not None]
    return statistics.median(vals) if vals else None
warm = rows[1:] or rows
m = {h: med(i, warm) for i, h in enumerate(head) if i}
fmt = lambda v, unit="ms": "-" if v is None else f"{v:.0f} {unit}"
print(f"  median of the warm runs: window {fmt(m['window_ms'])}, first paint {fmt(m['paint_ms'])}, "
      f"first probe answered {fmt(m['probe_ms'])}, "
      f"memory PSS {fmt(m['pss_kB'] and m['pss_kB'] / 1024, 'MiB')} / RSS {fmt(m['rss_kB'] and m['rss_kB'] / 1024, 'MiB')} "
      f"over {fmt(m['procs'], 'processes')}")
head, rows = table(sys.argv[2])
print("headless (--no-window), ms from start")
for r in rows:
    print(f"  run {r[0]}: address line {r[1]}, probe answered {r[2]}")
warm = rows[1:] or rows
print(f"  median of the warm runs: address line {fmt(med(1, warm))}, probe answered {fmt(med(2, warm))}")
head, rows = table(sys.argv[3])
print("baseline: minimal WebKitGTK window on the same page (+ its ronavi --no-window), memory once settled")
base = {}
for variant in ("default", "no-accel"):
    vr = [r for r in rows if r[1] == variant]
    vwarm = vr[1:] or vr
    pss = statistics.median(int(r[2]) for r in vwarm)
    rss = statistics.median(int(r[3]) for r in vwarm)
    procs = statistics.median(int(r[4]) for r in vwarm)
    base[variant] = pss
    print(f"  {variant:>8}: PSS {pss / 1024:.0f} MiB / RSS {rss / 1024:.0f} MiB over {procs:.0f} processes "
          f"(runs: {', '.join(f'{int(r[2]) / 1024:.0f}' for r in vr)} MiB PSS)")
if m.get("pss_kB"):
    print(f"  the window against the minimal window: {m['pss_kB'] / base['default']:.2f}x PSS "
          f"(goal: at most 1.10x); against it without acceleration: {m['pss_kB'] / base['no-accel']:.2f}x")
PY
