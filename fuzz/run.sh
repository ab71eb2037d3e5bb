#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, address and undefined-behaviour
# sanitizers) in build-fuzz/ and runs each for a bounded time with its seed
# corpus from fuzz/corpus/<target>/.
#
#   bash fuzz/run.sh                    # every target, 60 s each
#   FUZZ_SECONDS=300 bash fuzz/run.sh   # longer
#   bash fuzz/run.sh login_answer gbk_decode
#
# New inputs go to build-fuzz/corpus/<target>/ (the tree's seeds are only
# read), findings to build-fuzz/findings/<target>/. Exits non-zero when a
# target found a crash, a hang (FUZZ_TIMEOUT, 10 s per input) or a sanitizer
# report. Other knobs: FUZZ_BUILD, FUZZ_SKIP_BUILD=1, FUZZ_JOBS (parallel
# targets, default 1), JOBS (compile jobs).
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${FUZZ_BUILD:-$ROOT/build-fuzz}"
SECONDS_EACH="${FUZZ_SECONDS:-60}"
TIMEOUT="${FUZZ_TIMEOUT:-10}"
PARALLEL="${FUZZ_JOBS:-1}"

if [ "${FUZZ_SKIP_BUILD:-0}" != 1 ]; then
  CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -DRONAVI_FUZZ=ON -DRONAVI_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
  cmake --build "$BUILD" --target fuzz_all -j"${JOBS:-$(nproc)}" || exit 1
fi

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for d in "$ROOT"/fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

run_one() {
  local t="$1"
  local bin="$BUILD/fuzz/fuzz_$t"
  local work="$BUILD/corpus/$t" findings="$BUILD/findings/$t"
  if [ ! -x "$bin" ]; then
    echo "fuzz: $t: no binary $bin" >&2
    return 1
  fi
  mkdir -p "$work" "$findings"
  local extra=()
  [ -f "$ROOT/fuzz/dict/$t.dict" ] && extra+=("-dict=$ROOT/fuzz/dict/$t.dict")
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}" \
    UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
    "$bin" -max_total_time="$SECONDS_EACH" -timeout="$TIMEOUT" -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "${extra[@]}" "$work" "$ROOT/fuzz/corpus/$t" >"$BUILD/fuzz-$t.log" 2>&1
  local rc=$?
  local stats
  stats=$(grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$BUILD/fuzz-$t.log" | awk '{print $2}' | tr '\n' ' ')
  if [ $rc -eq 0 ]; then
    echo "fuzz: $t: ok (runs, new units: ${stats:-?})"
  else
    echo "fuzz: $t: FINDING (exit $rc), see $BUILD/fuzz-$t.log and $findings/"
    grep -E 'ERROR: |runtime error|SUMMARY|Test unit written' "$BUILD/fuzz-$t.log" | head -n 5 | sed 's/^/    /'
  fi
  return $rc
}

failed=0
running=0
pids=()
names=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  names+=("$t")
  running=$((running + 1))
  if [ "$running" -ge "$PARALLEL" ]; then
    wait "${pids[0]}" || failed=$((failed + 1))
    pids=("${pids[@]:1}")
    running=$((running - 1))
  fi
done
for p in "${pids[@]}"; do
  wait "$p" || failed=$((failed + 1))
done
echo "fuzz: ${#targets[@]} targets, $failed with findings"
[ "$failed" -eq 0 ]
