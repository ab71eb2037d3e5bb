#!/usr/bin/env bash
# Benchmarks of the keep-online run, side by side with curl making the same
# requests, on the campus portal simulator over loopback (Release build, a
# private session bus with its own Secret Service and notification server):
#
#   1. the settled check (password read, probe, session status)
#   2. a full settle with login (probe, login, toasts, run state)
#   3. the master-off run against a start that does nothing
#   4. peak RSS of every command (/usr/bin/time)
#   5. start to the first answered `probe` through the window's channel
#      (only where the program has `--no-window`)
#
# Writes a markdown table of medians and ratios to bench/RESULTS.md and
# prints it.
#
#   bash bench/run.sh                 # installs packages, builds, measures
#   BENCH_RUNS=50 bash bench/run.sh   # more runs per command (default 30)
#
# Other knobs: BENCH_BUILD (build tree, default build-bench/), BENCH_BIN
# (another ronavi to measure, e.g. an older build), BENCH_OUT,
# BENCH_SKIP_DEPS=1, BENCH_SKIP_BUILD=1, JOBS.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BENCH_BUILD:-$ROOT/build-bench}"
OUT="${BENCH_OUT:-$ROOT/bench/RESULTS.md}"
RUNS="${BENCH_RUNS:-30}"
WARMUP="${BENCH_WARMUP:-3}"

if [ -z "${RONAVI_BUS_ROOT:-}" ]; then
  cd "$ROOT"
  [ "${BENCH_SKIP_DEPS:-0}" = 1 ] || bash scripts/install-deps.sh
  if [ "${BENCH_SKIP_BUILD:-0}" != 1 ]; then
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DRONAVI_TESTS=OFF >/dev/null
    cmake --build "$BUILD" -j"${JOBS:-$(nproc)}" --target ronavi ronavi-portal-sim ronavi-notify-recorder
  fi
  export BENCH_LOAD_BEFORE
  BENCH_LOAD_BEFORE="$(cut -d' ' -f1-3 /proc/loadavg)"
  export RONAVI_NOTIFY_RECORDER="$BUILD/ronavi-notify-recorder"
  export RONAVI_NOTIFY_LOG="${TMPDIR:-/tmp}/ronavi-bench-notify-$$.jsonl"
  trap 'rm -f "$RONAVI_NOTIFY_LOG"' EXIT
  "$ROOT/tests/linux/run_on_private_bus.sh" bash "$0" "$@"
  exit $?
fi

# --- on the private bus ----------------------------------------------------

BIN="${BENCH_BIN:-$BUILD/ronavi}"
W="$(mktemp -d "${TMPDIR:-/tmp}/ronavi-bench-XXXXXX")"
SIM_PID=
cleanup() {
  [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null
  rm -rf "$W"
}
trap cleanup EXIT
die() {
  echo "bench: $*" >&2
  exit 1
}

export TZ=Asia/Shanghai
UID_OK=202312345678
PW='bench-pw+中文'
"$BUILD/ronavi-portal-sim" --port 0 --port-file "$W/port" --account "$UID_OK:$PW" >"$W/sim.log" 2>&1 &
SIM_PID=$!
for _ in $(seq 100); do
  [ -s "$W/port" ] && break
  sleep 0.05
done
[ -s "$W/port" ] || die "the simulator did not start: $(cat "$W/sim.log")"
BASE="http://127.0.0.1:$(cat "$W/port")"
printf '%s' "$PW" | secret-tool store --label="Ronavi $UID_OK" target "$UID_OK@Ronavi"

sim_state() {
  curl -fsS -o /dev/null -X POST -H 'Content-Type: application/json' --data "$1" "$BASE/__sim/state"
}

# data_dir NAME [KEY=JSON...]: a data directory with this configuration.
data_dir() {
  local d="$W/$1"
  shift
  mkdir -p "$d"
  python3 - "$d/config_v2.json" "uid=\"$UID_OK\"" "url=\"$BASE\"" "$@" <<'PY'
import json, sys
cfg = {"login_retries": 1, "retry_seconds": 5, "trigger_time": "07:00"}
for p in sys.argv[2:]:
    k, v = p.split("=", 1)
    cfg[k] = json.loads(v)
open(sys.argv[1], "w", encoding="utf-8").write(json.dumps(cfg, ensure_ascii=False, indent=2))
PY
  echo "$d"
}

last_outcome() {
  grep -o 'ensure: trigger=.*' "$1/ronavi.log" | tail -n1 | sed 's/.*outcome=\([a-z_]*\).*/\1/'
}

# The login request as the program makes it (the time stamp aside).
LOGIN_URL="$(python3 - "$BASE" "$UID_OK" "$PW" <<'PY'
import sys, time, urllib.parse as u
base, uid, pw = sys.argv[1:]
print(f"{base}/drcom/login?callback=dr1003&DDDDD={u.quote(uid, safe='@')}&upass={u.quote(pw, safe='/')}"
      "&0MKKey=123456&R1=0&R2=&R3=1&R6=0&para=00&v6ip=&terminal_type=1&lang=zh-cn&jsVersion=4.2.1"
      f"&v={int(time.time())}&lang=zh")
PY
)"
CURL="curl -s -o /dev/null -o /dev/null"

# hf NAME PREPARE CMD...: hyperfine over the commands (no shell between),
# results in $W/NAME.json.
hf() {
  local name="$1" prep="$2"
  shift 2
  local args=(-N -i --style basic -w "$WARMUP" -r "$RUNS" --export-json "$W/$name.json")
  [ -n "$prep" ] && args+=(--prepare "$prep")
  hyperfine "${args[@]}" "$@" >&2
}

# peak NAME PREPARE CMD: the largest peak RSS (KiB) over a few runs.
peak() {
  local name="$1" prep="$2" cmd="$3" max=0 kb
  for _ in 1 2 3 4 5; do
    [ -n "$prep" ] && $prep
    # shellcheck disable=SC2086
    kb=$(/usr/bin/time -f '%M' -o "$W/rss" $cmd >/dev/null 2>&1; tail -n1 "$W/rss")
    [ "$kb" -gt "$max" ] && max=$kb
  done
  echo "$name $max" >>"$W/rss.txt"
}

: >"$W/rss.txt"

# 1. Settled check: the portal session is ours, the day is settled.
S=$(data_dir settled)
sim_state "{\"session\": \"$UID_OK\"}"
echo "{\"last_settle_date\": \"$(date +%F)\"}" >"$S/ensure_state.json"
export RONAVI_DATA_DIR="$S"
"$BIN" --ensure --trigger patrol
[ "$(last_outcome "$S")" = settled_skip ] || die "the settled check ended as $(last_outcome "$S"): $(tail -n5 "$S/ronavi.log")"
SETTLED_RONAVI="$BIN --ensure --trigger patrol"
SETTLED_CURL="$CURL $BASE/ $BASE/drcom/chkstatus?callback=dr1003"
hf settled "" "$SETTLED_RONAVI" "$SETTLED_CURL"
peak settled_ronavi "" "$SETTLED_RONAVI"
peak settled_curl "" "$SETTLED_CURL"

# 2. Full settle: nobody online, the day not settled yet.
F=$(data_dir full)
cat >"$W/prep_full.sh" <<EOF
curl -fsS -o /dev/null -X POST -H 'Content-Type: application/json' --data '{"session": null}' "$BASE/__sim/state"
rm -f "$F/ensure_state.json"
EOF
export RONAVI_DATA_DIR="$F"
bash "$W/prep_full.sh"
"$BIN" --ensure --trigger calendar
[ "$(last_outcome "$F")" = settled ] || die "the full settle ended as $(last_outcome "$F"): $(tail -n5 "$F/ronavi.log")"
FULL_RONAVI="$BIN --ensure --trigger calendar"
FULL_CURL="$CURL $BASE/ $LOGIN_URL"
hf full "bash $W/prep_full.sh" "$FULL_RONAVI" "$FULL_CURL"
peak full_ronavi "bash $W/prep_full.sh" "$FULL_RONAVI"
peak full_curl "bash $W/prep_full.sh" "$FULL_CURL"

# 3. Master off, against a start that does nothing else.
M=$(data_dir master master=false)
export RONAVI_DATA_DIR="$M"
"$BIN" --ensure --trigger patrol
[ "$(last_outcome "$M")" = master_off ] || die "the master-off run ended as $(last_outcome "$M")"
if timeout 5 "$BIN" --version >/dev/null 2>&1; then
  START="$BIN --version"
elif [ "$(timeout 5 "$BIN" 2>&1 >/dev/null | grep -c 'not built')" = 1 ]; then
  START="$BIN"  # without the window, a start without a mode word only says so
else
  START="$BIN --clear-creds"  # with an empty data folder and no bus
fi
MASTER_RONAVI="$BIN --ensure --trigger patrol"
if [ "$START" = "$BIN --clear-creds" ]; then
  export RONAVI_DATA_DIR="$W/empty"
  (unset DBUS_SESSION_BUS_ADDRESS; hf master "" "$MASTER_RONAVI" "$START")
else
  hf master "" "$MASTER_RONAVI" "$START"
fi
export RONAVI_DATA_DIR="$M"
peak master_ronavi "" "$MASTER_RONAVI"
peak master_start "" "$START"

# 5. Start to the first answered probe through the channel.
CHANNEL=skip
if timeout 5 "$BIN" --help 2>&1 | grep -q -- '--no-window'; then
  CHANNEL=run
  C=$(data_dir channel)
  export RONAVI_DATA_DIR="$C"
  sim_state "{\"session\": \"$UID_OK\"}"
  python3 - "$BIN" "$RUNS" "$W/channel.json" <<'PY'
import json, os, re, subprocess, sys, time, urllib.request
binary, runs, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
times = []
for _ in range(runs):
    t0 = time.perf_counter()
    p = subprocess.Popen([binary, "--no-window"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = p.stdout.readline()
        m = re.search(r"(http://127\.0\.0\.1:\d+)/#token=([0-9a-f]+)", line)
        if not m:
            raise SystemExit("bench: --no-window printed no page address: " + line)
        req = urllib.request.Request(m.group(1) + "/api/probe", data=b"{}", method="POST",
                                     headers={"X-Ronavi-Token": m.group(2), "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            body = json.loads(r.read())
        if not body.get("ok"):
            raise SystemExit("bench: probe failed: " + json.dumps(body, ensure_ascii=False))
        times.append(time.perf_counter() - t0)
    finally:
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
json.dump({"times": times}, open(out, "w"))
PY
else
  echo "bench: step 5 skipped: this build has no --no-window (the window's channel is not there yet)" >&2
fi

# --- the table -----------------------------------------------------------------
python3 - "$W" "$OUT" "$RUNS" "${BENCH_LOAD_BEFORE:-?}" "$CHANNEL" "$START" "$BIN" <<'PY'
import json, os, platform, statistics, sys, time
w, out, runs, load_before, channel, start, binary = sys.argv[1:]
rss = dict(l.split() for l in open(os.path.join(w, "rss.txt")))

def res(name):
    return json.load(open(os.path.join(w, name + ".json")))["results"]

def med(r):
    return statistics.median(r["times"]) * 1000

def cpu(r):
    return (r["user"] + r["system"]) * 1000

def mib(k):
    return f"{int(rss[k]) / 1024:.1f} MiB"

rows = []
for name, label, ref in (("settled", "1. settled check (`--ensure --trigger patrol`)", "curl, GET / and /drcom/chkstatus"),
                         ("full", "2. full settle with login (`--ensure --trigger calendar`)", "curl, GET / and /drcom/login"),
                         ("master", "3. master off (`--ensure`)", "`" + start.replace(binary, "ronavi") + "`")):
    a, b = res(name)
    key_a, key_b = {"settled": ("settled_ronavi", "settled_curl"), "full": ("full_ronavi", "full_curl"),
                    "master": ("master_ronavi", "master_start")}[name]
    rows.append(f"| {label} | {med(a):.1f} ms | {ref} | {med(b):.1f} ms | {med(a) / med(b):.2f}x | "
                f"{cpu(a):.1f} / {cpu(b):.1f} ms | {mib(key_a)} | {mib(key_b)} |")
if channel == "run":
    t = json.load(open(os.path.join(w, "channel.json")))["times"]
    rows.append(f"| 5. `--no-window` start to first answered `probe` | {statistics.median(t) * 1000:.1f} ms | | | | | | |")
else:
    rows.append("| 5. `--no-window` start to first answered `probe` | not measured: no `--no-window` in this build | | | | | | |")

cpu_model = "?"
for line in open("/proc/cpuinfo"):
    if line.startswith("model name"):
        cpu_model = line.split(":", 1)[1].strip()
        break
load_after = " ".join(open("/proc/loadavg").read().split()[:3])
text = f"""# Benchmark results

Written by `bench/run.sh` on {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}.
Machine: {cpu_model}, {os.cpu_count()} CPUs, {platform.system()} {platform.release()};
load average {load_before} before, {load_after} after.
Release build, campus portal simulator on loopback, a private session bus
with gnome-keyring and a notification recorder. {runs} runs per command
after warm-up; times are medians of wall-clock time, CPU is the mean of
user + system time, RSS the largest peak of five runs (`/usr/bin/time`).

| Scenario | ronavi | Reference | Reference time | Ratio | CPU ronavi / reference | ronavi peak RSS | Reference peak RSS |
|---|---|---|---|---|---|---|---|
""" + "\n".join(rows) + "\n"
# Hand-written sections (from the first "## " heading on) survive a new run.
kept = ""
if os.path.exists(out):
    old = open(out, encoding="utf-8").read()
    at = old.find("\n## ")
    if at >= 0:
        kept = old[at:]
open(out, "w", encoding="utf-8").write(text.rstrip("\n") + "\n" + kept)
print(text)
PY
