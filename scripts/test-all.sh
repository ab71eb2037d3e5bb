#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: native and sanitizer builds
# through ctest, the Windows build under Wine. Exits non-zero when anything
# fails; the last line is "N passed, N failed".
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"

passed=0
failed=0
failures=()

ok() { passed=$((passed + 1)); echo "== PASS: $1"; }
bad() { failed=$((failed + 1)); failures+=("$1"); echo "== FAIL: $1"; }

# step <name> <command...>: one counted step.
step() {
  local name="$1"
  shift
  echo "== $name"
  if "$@"; then
    ok "$name"
    return 0
  fi
  bad "$name"
  return 1
}

summary() {
  echo
  if [ ${#failures[@]} -gt 0 ]; then
    printf 'failed: %s\n' "${failures[@]}"
  fi
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

if ! bash "$ROOT/scripts/install-deps.sh"; then
  bad "install-deps"
  summary
  exit 1
fi

# Wine: a prefix of our own under the Windows build tree, so that stopping
# its wineserver never touches other Wine sessions on the machine. A fresh
# prefix takes a minute to create: that happens while the trees build.
export WINEPREFIX="${WINEPREFIX:-$ROOT/build-win/wineprefix}"
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono/Gecko installer prompts on a fresh prefix; no display needed.
export WINEDLLOVERRIDES="mscoree,mshtml="
wineboot_pid=""
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  echo "== initialising Wine prefix $WINEPREFIX in the background"
  (timeout 600 wineboot -i >/dev/null 2>&1; timeout 300 wineserver -w) &
  wineboot_pid=$!
fi

configure_build() {
  local dir="$1"
  shift
  cmake -S "$ROOT" -B "$ROOT/$dir" "$@" && cmake --build "$ROOT/$dir" -j"$JOBS"
}

built_native=0
built_asan=0
built_win=0
step "build native (build/)" configure_build build -DCMAKE_BUILD_TYPE=Debug && built_native=1
step "build sanitizer (build-asan/)" configure_build build-asan -DCMAKE_BUILD_TYPE=Debug -DRONAVI_SANITIZE=ON && built_asan=1
step "build windows (build-win/)" configure_build build-win \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release && built_win=1

# ctest per build: every registered test is one counted step. Serial, so
# process tests never compete for the same ports or session bus.
run_ctest() {
  local dir="$1"
  local label="$2"
  local out
  out="$(mktemp)"
  (cd "$ROOT/$dir" && ctest --output-on-failure --timeout 900) 2>&1 | tee "$out"
  local rc=${PIPESTATUS[0]}
  local total fails
  total="$(sed -n 's/.*tests failed out of \([0-9][0-9]*\).*/\1/p' "$out" | tail -1)"
  fails="$(sed -n 's/.*, \([0-9][0-9]*\) tests failed out of.*/\1/p' "$out" | tail -1)"
  rm -f "$out"
  if [ -z "$total" ]; then
    # ctest did not run at all (no tests found, bad build tree).
    bad "ctest $label"
    return
  fi
  passed=$((passed + total - fails))
  failed=$((failed + fails))
  if [ "$fails" -gt 0 ] || [ "$rc" -ne 0 ]; then
    failures+=("ctest $label ($fails of $total)")
    [ "$fails" -eq 0 ] && failed=$((failed + 1))
  fi
}

if [ $built_native = 1 ]; then run_ctest build native; fi
if [ $built_asan = 1 ]; then
  ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1}" \
    UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" run_ctest build-asan sanitizer
fi

if [ $built_win = 1 ]; then
  if [ -n "$wineboot_pid" ]; then
    wait "$wineboot_pid" || true
  fi
  # The tests pin local time to Beijing time, as the native run does with
  # TZ; Wine takes the Windows time zone from TZ, so it is set for the
  # Windows steps only.
  saved_tz="${TZ-unset}"
  export TZ=Asia/Shanghai
  wineserver -p
  for exe in ronavi_tests.exe ronavi_os_tests.exe; do
    if [ -f "$ROOT/build-win/$exe" ]; then
      # The Windows tests create their temporary folders under the prefix's
      # temp folder; run them from the build tree.
      step "wine $exe" bash -c 'cd "$1" && timeout 900 wine "./$2"' _ "$ROOT/build-win" "$exe"
    elif [ "$exe" = ronavi_tests.exe ]; then
      bad "wine $exe (not built)"
    fi
  done
  # Two Windows writer processes across log rotations (file locks and
  # file identity as Wine gives them); long lines keep the writes few.
  if [ -f "$ROOT/build-win/ronavi_logwriter.exe" ]; then
    step "wine two-process log rotation" env RONAVI_LOGWRITER_CMD="wine $ROOT/build-win/ronavi_logwriter.exe" \
      RONAVI_LOGWRITER_PAD=3800 timeout 600 bash "$ROOT/tests/process/test_log_rotation.sh"
  fi
  # Process tests of the Windows build: each tests/wine/test_*.sh is one
  # step, with the prefix's wineserver running and the native tools built.
  for t in "$ROOT"/tests/wine/test_*.sh; do
    [ -f "$t" ] || continue
    step "wine $(basename "$t" .sh)" env RONAVI_WIN_BUILD="$ROOT/build-win" RONAVI_BUILD="$ROOT/build" \
      RONAVI_SRC="$ROOT" timeout 900 bash "$t"
  done
  wineserver -k || true
  if [ "$saved_tz" = unset ]; then unset TZ; else export TZ="$saved_tz"; fi
fi
if [ -n "$wineboot_pid" ]; then
  wait "$wineboot_pid" 2>/dev/null || true
fi

# Further steps with trees of their own (fuzzing, packaging): each
# scripts/ci.d/*.sh is one counted step, run from the repository root.
for s in "$ROOT"/scripts/ci.d/*.sh; do
  [ -f "$s" ] || continue
  step "$(basename "$s" .sh)" env RONAVI_SRC="$ROOT" JOBS="$JOBS" timeout 1800 bash "$s"
done

summary
