#!/usr/bin/env bash
# A hostile campus portal, through the executable: answers of 1 GB, one byte
# a second without end, a redirect loop, invalid GBK and a 1 MB title. Each
# `--ensure` must end within its budget, normally (status 0, a closing
# line, no crash record) and under 64 MiB.
source "$(dirname "$0")/lib.sh"
on_private_bus "$@"

UID_OK=202312345678
PW='hostile-pw'
start_sim --account "$UID_OK:$PW"
store_password "$UID_OK" "$PW"
D=2026-12-21
LIMIT_KB=$((64 * 1024))
# The sanitizers' shadow memory is not the program's.
if ldd "$RONAVI_BIN" | grep -q libasan; then LIMIT_KB=0; fi

hex() { python3 -c 'import sys; print(sys.stdin.buffer.read().hex())'; }
gbk() { python3 -c 'import sys; sys.stdout.buffer.write(sys.stdin.read().encode("gbk"))'; }

# fault PATH JSON: the one misbehaving path of this case (sent from a file:
# a fault may be megabytes long).
fault() {
  sim reset '{}' >/dev/null
  printf '{"faults": {"%s": %s}}' "$1" "$2" >"$T/fault.json"
  curl -fsS -o /dev/null -X POST -H 'Content-Type: application/json' --data-binary @"$T/fault.json" "$BASE/__sim/state"
}

problems=0
problem() {
  echo "FAIL: $*" >&2
  problems=$((problems + 1))
}

# hostile NAME BUDGET_S: one run; fails when it takes longer than the
# budget, ends abnormally or grows beyond the memory limit.
hostile() {
  local name="$1" budget="$2"
  new_data_dir "$name"
  write_config uid="\"$UID_OK\"" url="\"$BASE\"" trigger_time='"07:00"'
  local t0 t1 rc
  t0=$(date +%s%N)
  set +e
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" FAKETIME_DONT_FAKE_MONOTONIC=1 \
    /usr/bin/time -f '%M' -o "$T/rss" timeout -s KILL "$budget" faketime "$D 07:20:00" "$RONAVI_BIN" --ensure \
    >"$T/out" 2>&1
  rc=$?
  set -e
  t1=$(date +%s%N)
  local secs=$(((t1 - t0) / 1000000000)) kb
  kb=$(tail -n1 "$T/rss")
  echo "   $name: ${secs}s, ${kb} KiB, $(last_run_line 2>/dev/null || echo 'no closing line')"
  if [ "$rc" -eq 137 ]; then problem "$name: still running after ${budget}s"; return; fi
  if [ "$rc" -ne 0 ]; then problem "$name: exit status $rc: $(tail -n 5 "$T/out")"; return; fi
  if grep -qE 'ERROR: AddressSanitizer|runtime error:' "$T/out"; then problem "$name: sanitizer report"; fi
  if [ "$LIMIT_KB" -ne 0 ] && [ "$kb" -ge "$LIMIT_KB" ]; then problem "$name: peak RSS ${kb} KiB"; fi
  last_run_line | grep -q '^ensure: trigger=calendar outcome=' || problem "$name: no closing line"
  [ ! -d "$RONAVI_DATA_DIR/crashes" ] || problem "$name: crash record: $(ls "$RONAVI_DATA_DIR/crashes")"
}

GIB=$((1 << 30))
echo "-- 1 GB answers, streamed"
fault / "{\"kind\": \"stream\", \"size\": $GIB}"
hostile huge-page 20
# The portal answered, only too much: a login decides, the day settles.
last_run_line | grep -q 'outcome=settled' || problem "huge-page: $(last_run_line)"
fault /drcom/login "{\"kind\": \"stream\", \"size\": $GIB, \"body\": \"dr1003({\\\"result\\\": 1,\"}"
hostile huge-login 20
sim state "{\"session\": \"$UID_OK\"}" >/dev/null
sim state "{\"faults\": {\"/drcom/chkstatus\": {\"kind\": \"stream\", \"size\": $GIB}}}" >/dev/null
hostile huge-status 20

echo "-- redirect loops"
fault / "{\"kind\": \"redirect\", \"location\": \"$BASE/\"}"
hostile loop-page 20
fault /drcom/login "{\"kind\": \"redirect\", \"location\": \"$BASE/drcom/login?again=1\"}"
hostile loop-login 20

echo "-- invalid GBK"
page=$( (printf '<html><head><title>'; printf '上网' | gbk; printf '\x81\x20\xff\xfe\x80</title></head><body>\x81'; printf '注销' | gbk; printf '\xa1</body></html>\n') | hex)
fault / "{\"kind\": \"body\", \"body_hex\": \"$page\"}"
hostile gbk-page 20
answer=$( (printf 'dr1003({"result": 0, "msga": "'; printf '\xff\x80\x81\x7f'; printf '密码' | gbk; printf '\xfe"});') | hex)
fault /drcom/login "{\"kind\": \"body\", \"body_hex\": \"$answer\"}"
hostile gbk-login 20

echo "-- a 1 MB title"
title=$( (printf '<html><head><title>'; python3 -c 'import sys; sys.stdout.buffer.write(("校园网" * 174763).encode("gbk"))'; printf '</title></head><body></body></html>\n') | hex)
fault / "{\"kind\": \"body\", \"body_hex\": \"$title\"}"
hostile title-page 20

echo "-- one byte a second, without end"
# Never silent for long enough to trip a read time-out: only a deadline for
# the whole request ends it (a few times the request's time-outs: 30 s for
# the probe, 60 s for the login), far inside the scheduled task's 15 minutes.
fault / '{"kind": "drip", "interval": 1.0}'
hostile drip-page 50
fault /drcom/login '{"kind": "drip", "interval": 1.0, "body": "dr1003("}'
hostile drip-login 85

no_secret_anywhere "$PW"
[ "$problems" -eq 0 ] || fail "$problems hostile answers not survived"
echo "ok"
