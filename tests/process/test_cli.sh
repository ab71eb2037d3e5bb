#!/usr/bin/env bash
# The command line through the executable: exit statuses of the modes, the
# acceptance-test data directory and RONAVI_DATA_DIR's precedence, the log
# file of every start, and the fake-account seeding against a real Secret
# Service on a private bus.
set -uo pipefail
BIN="$RONAVI_BIN"
ROOT="$(mktemp -d)"
trap 'rm -rf "$ROOT"' EXIT
fails=0

expect() {  # expect <what> <want> <got>
  if [ "$2" = "$3" ]; then
    echo "ok: $1"
  else
    echo "FAIL: $1: want [$2], got [$3]"
    fails=$((fails + 1))
  fi
}

# A clean environment: nothing of the caller's data directory leaks in.
run() {  # run <env assignments...> -- <args...>; sets rc and err
  local envs=()
  while [ "$1" != "--" ]; do envs+=("$1"); shift; done
  shift
  # No session bus: credential clearing must never reach the user's real
  # keyring from a test.
  err="$(env -u RONAVI_DATA_DIR -u RONAVI_FAKE_LOGIN -u DBUS_SESSION_BUS_ADDRESS \
    HOME="$ROOT/home" LOCALAPPDATA="$ROOT/la" XDG_RUNTIME_DIR="$ROOT/run" \
    "${envs[@]}" "$BIN" "$@" 2>&1 >/dev/null </dev/null)"
  rc=$?
}

mkdir -p "$ROOT/home" "$ROOT/run"

run RONAVI_DATA_DIR="$ROOT/d1" -- --ensure --trigger boot
expect "--ensure exit status (completed run)" 0 "$rc"
expect "the log file exists after any start" yes "$([ -f "$ROOT/d1/ronavi.log" ] && echo yes)"
expect "--ensure with no account" "ensure: trigger=boot outcome=no_creds tries=0" \
  "$(grep -o 'ensure: trigger=.*' "$ROOT/d1/ronavi.log" | tail -n1)"
for words in "--ensure --trigger" "--trigger nightly --ensure" "--clear-creds --ensure"; do
  # shellcheck disable=SC2086
  run RONAVI_DATA_DIR="$ROOT/d1" -- $words
  expect "$words: a calendar run" "ensure: trigger=calendar outcome=no_creds tries=0" \
    "$(grep -o 'ensure: trigger=.*' "$ROOT/d1/ronavi.log" | tail -n1)"
done

# --help and --version answer on standard output and touch no data
# directory; an unknown option is one line on standard error and status 2.
out="$(env HOME="$ROOT/home" RONAVI_DATA_DIR="$ROOT/h" "$BIN" --help 2>/dev/null </dev/null)"
expect "--help exit status" 0 "$?"
expect "--help fits one screen" yes "$([ "$(printf '%s\n' "$out" | wc -l)" -le 24 ] && echo yes)"
for flag in --ensure --trigger --clear-creds --open-route --uat --no-window --help --version 用法; do
  expect "--help names $flag" yes "$(printf '%s' "$out" | grep -qF -- "$flag" && echo yes)"
done
out="$(env HOME="$ROOT/home" RONAVI_DATA_DIR="$ROOT/h" "$BIN" --uat --version 2>/dev/null </dev/null)"
expect "--version exit status" 0 "$?"
expect "--version first line" "ronavi 2.2.2" "$(printf '%s\n' "$out" | head -n1)"
expect "--version names the build" yes "$(printf '%s\n' "$out" | sed -n 2p | grep -qE '^构建:(GCC|Clang) .*, (Debug|Release|RelWithDebInfo|MinSizeRel)' && echo yes)"
run RONAVI_DATA_DIR="$ROOT/h" -- --clear-creds --colour
expect "unknown option: status 2" 2 "$rc"
expect "unknown option: one line naming it" "1 yes" "$(printf '%s\n' "$err" | wc -l) $(printf '%s' "$err" | grep -qF -- '--colour' && echo yes)"
expect "--help, --version and a refused start leave no data directory" no "$([ -e "$ROOT/h" ] && echo yes || echo no)"
run RONAVI_DATA_DIR="$ROOT/d1" -- --ensure --trigger wake --from-task
expect "a scheduled start keeps dropping unknown words" "0 ensure: trigger=wake outcome=no_creds tries=0" \
  "$rc $(grep -o 'ensure: trigger=.*' "$ROOT/d1/ronavi.log" | tail -n1)"
run RONAVI_DATA_DIR="$ROOT/d2" -- ronavi://settings --from-toast
expect "a link start keeps dropping unknown words" no "$(printf '%s' "$err" | grep -q -- '--from-toast' && echo yes || echo no)"

run RONAVI_DATA_DIR="$ROOT/d2" -- ronavi://settings
expect "GUI start exit status (window not built)" 2 "$rc"

run RONAVI_DATA_DIR="$ROOT/d3" -- --clear-creds
expect "--clear-creds without a credential store still exits 0" 0 "$rc"

run -- --uat --clear-creds
expect "--uat: ronavi.log in LOCALAPPDATA/RonaviUAT" yes "$([ -f "$ROOT/la/RonaviUAT/ronavi.log" ] && echo yes)"
expect "--uat: the normal directory stays untouched" no "$([ -e "$ROOT/la/Ronavi" ] && echo yes || echo no)"

rm -rf "$ROOT/la"
run RONAVI_DATA_DIR="$ROOT/given" -- --uat --clear-creds
expect "--uat with RONAVI_DATA_DIR: the given directory wins" yes "$([ -f "$ROOT/given/ronavi.log" ] && echo yes)"
expect "--uat with RONAVI_DATA_DIR: no RonaviUAT" no "$([ -e "$ROOT/la/RonaviUAT" ] && echo yes || echo no)"

run RONAVI_DATA_DIR="" -- --clear-creds
expect "empty RONAVI_DATA_DIR counts as absent" yes "$([ -f "$ROOT/la/Ronavi/ronavi.log" ] && echo yes)"

run RONAVI_DATA_DIR="$ROOT/f0" RONAVI_FAKE_LOGIN=true -- --clear-creds
expect "RONAVI_FAKE_LOGIN=true seeds nothing" no "$([ -e "$ROOT/f0/config_v2.json" ] && echo yes || echo no)"

# Seeding against gnome-keyring on a private session bus.
BUS="$RONAVI_SRC/tests/linux/run_on_private_bus.sh"
seed_out="$(bash "$BUS" bash -c '
  set -u
  d="$1/f1"; bin="$2"
  RONAVI_DATA_DIR="$d" RONAVI_FAKE_LOGIN=1 "$bin" ronavi://main 2>/dev/null
  first=$(grep -c "UAT:" "$d/ronavi.log")
  uid=$(grep -o "\"uid\": \"[^\"]*\"" "$d/config_v2.json")
  stored=$(secret-tool search --all target UAT_FAKE@RonaviUAT 2>/dev/null | grep -c "^secret = ")
  before=$(stat -c %Y.%s "$d/config_v2.json")
  RONAVI_DATA_DIR="$d" RONAVI_FAKE_LOGIN=1 "$bin" ronavi://main 2>/dev/null
  second=$(grep -c "UAT:" "$d/ronavi.log")
  after=$(stat -c %Y.%s "$d/config_v2.json")
  echo "first=$first uid=[$uid] stored=$stored second=$second same_config=$([ "$before" = "$after" ] && echo yes || echo no)"
' _ "$ROOT" "$BIN" 2>&1)"
expect "fake-account seeding, then nothing on the second start" \
  'first=2 uid=["uid": "UAT_FAKE"] stored=1 second=2 same_config=yes' "$(echo "$seed_out" | tail -1)"

if [ "$fails" -gt 0 ]; then
  echo "test_cli: $fails failed"
  exit 1
fi
echo "test_cli: ok"
