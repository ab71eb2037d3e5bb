#!/usr/bin/env bash
# `ronavi --ensure` end to end: the campus portal simulator, the real Secret
# Service and a notification recorder on a private bus, a pinned clock.
source "$(dirname "$0")/lib.sh"
on_private_bus "$@"

UID_OK=202312345678
PW='p@ss+w#rd%/中文'
OTHER=201999998888
start_sim --account "$UID_OK:$PW"
store_password "$UID_OK" "$PW"

base_config() {
  write_config uid="\"$UID_OK\"" url="\"$BASE\"" trigger_time='"07:00"' "$@"
}

D=2026-12-21

echo "-- settled, then settled_skip"
new_data_dir settled
base_config
ensure_at "$D 07:20:00" --trigger calendar
expect_eq "$RC" 0 "exit status"
expect_eq "$(last_run_line)" "ensure: trigger=calendar outcome=settled tries=1" "run line"
expect_eq "$(day_texts $D)" "ok 网络可达
ok 已登录 · 2023…5678
note 今天到这就下班啦 ☕" "day log"
expect_eq "$(state_get 's["last_result"]')" '{"date": "2026-12-21", "time": "07:20", "tries": 1, "outcome": "ok"}' "last_result"
expect_eq "$(state_get 's["cred_verified"]')" true "cred_verified"
expect_eq "$(state_get 'list(s)[:3]')" '["last_net_state", "maintenance_streak", "unreachable_streak"]' "state key order"
[ -f "$RONAVI_DATA_DIR/heartbeat.json" ] || fail "no heartbeat"
toasts | grep -qF '若纳已自动登录成功 ✓|今天的网已经登好(07:20)' || fail "no success toast: $(toasts)"
# No scheduled task exists here: the run reports the missing main task once.
expect_eq "$(state_get 's["task_lost_notify_date"]')" "$D" "task-in-place check"
toasts | grep -qF '若纳|定时任务不见了,自动登录可能已经停了。' || fail "no task_lost toast: $(toasts)"
ensure_at "$D 07:40:00" --trigger patrol
expect_eq "$(last_run_line)" "ensure: trigger=patrol outcome=settled_skip tries=0" "second run"
expect_eq "$(day_texts $D | wc -l)" 3 "nothing more written"

echo "-- foreign session taken back"
new_data_dir takeover
base_config
sim state "{\"session\": \"$OTHER\"}" >/dev/null
ensure_at "$D 07:20:00"
expect_eq "$(day_texts $D | head -n1)" "note 线上是 2019…8888(不是配置的学号),换回自己的" "takeover note"
expect_eq "$(last_run_line)" "ensure: trigger=calendar outcome=settled tries=1" "takeover run"
expect_eq "$(sim state | python3 -c 'import json,sys; print(json.load(sys.stdin)["session"])')" "$UID_OK" "own session online"

echo "-- before_anchor"
new_data_dir anchor
base_config
sim reset '{}' >/dev/null
sim state '{"login_answer": "wrong_password"}' >/dev/null
ensure_at "$D 06:45:00"
expect_eq "$(last_run_line)" "ensure: trigger=calendar outcome=before_anchor tries=1" "anchor run"
expect_eq "$(day_texts $D)" "note 还没开门(06:50 前),等下一拍" "anchor note"

echo "-- rejected"
new_data_dir rejected
base_config
ensure_at "$D 07:00:00"
expect_eq "$(last_run_line)" "ensure: trigger=calendar outcome=rejected tries=1" "rejected run"
day_texts $D | grep -q '^fail 登录被拒:' || fail "no rejection line: $(day_texts $D)"
grep -q '"rej": "error2"' "$RONAVI_DATA_DIR/logs/$D.jsonl" || fail "no rej code"
expect_eq "$(state_get 's["cred_verified"]')" false "cred_verified after wrong password"
toasts | grep -q '^自动登录没成功|登录被拒:' || fail "no fail_cred toast"

echo "-- throttled"
new_data_dir throttled
base_config
sim state '{"login_answer": "throttled", "waitsec": 1}' >/dev/null
ensure_at "$D 07:00:00"
expect_eq "$(last_run_line)" "ensure: trigger=calendar outcome=throttled tries=1" "throttled run"
expect_eq "$(day_texts $D)" "note 服务器让等 1 秒再试(节流,非密码错)" "throttle note"
expect_eq "$(state_get 's["last_result"]["outcome"]')" throttled "throttled last_result"

echo "-- unexpected"
new_data_dir unexpected
base_config
sim state '{"login_answer": "not_jsonp"}' >/dev/null
ensure_at "$D 07:00:00"
expect_eq "$(last_run_line)" "ensure: trigger=calendar outcome=unexpected tries=1" "unexpected run"
expect_eq "$(day_texts $D)" "fail 认证服务器返回了不认识的格式" "unexpected line"
sim reset '{}' >/dev/null

# The fallback network through a stand-in nmcli: the portal page answers 503
# (unreachable) until the switch.
FALLBACK=Campus-Fallback
NM="$T/nmcli"
mkdir -p "$NM" "$T/bin"
ln -sf "$RONAVI_SRC/tests/process/stand_in_nmcli.sh" "$T/bin/nmcli"
fallback_world() {  # fallback_world PROFILES [ON_UP]
  rm -f "$NM"/*
  echo Dorm-WiFi >"$NM/ssid"
  printf '%s\n' $1 >"$NM/profiles"
  [ -z "${2:-}" ] || printf '%s\n' "$2" >"$NM/on_up"
  sim reset '{}' >/dev/null
  sim state '{"faults": {"/": {"kind": "status", "status": 503}}}' >/dev/null
}
page_probes() { sim requests | python3 -c 'import json,sys; print(sum(r["path"] == "/" for r in json.load(sys.stdin)))'; }
nm_calls() { grep -c -- "$1" "$NM/calls" || true; }

echo "-- fallback network: the switch makes the portal reachable"
new_data_dir fallback
base_config wifi_fallback_enabled=true wifi_fallback_ssid="\"$FALLBACK\""
fallback_world "Dorm-WiFi $FALLBACK" "$BASE/__sim/state {\"faults\": {\"/\": null}}"
PATH="$T/bin:$PATH" FAKE_NMCLI_DIR="$NM" ensure_at "$D 07:20:00"
expect_eq "$(last_run_line)" "ensure: trigger=calendar outcome=settled tries=1" "fallback run"
expect_eq "$(day_texts $D)" "note 服务器不可达,切到兜底网络 $FALLBACK
ok 网络可达
ok 已登录 · 2023…5678
note 今天到这就下班啦 ☕" "fallback day log"
expect_eq "$(nm_calls "connection up id $FALLBACK")" 1 "one switch"
expect_eq "$(cat "$NM/ssid")" "$FALLBACK" "switched"
expect_eq "$(page_probes)" 2 "one more attempt after the switch"
grep -qF "wifictl: 已连上 '$FALLBACK'(第 1 次尝试)" "$RONAVI_DATA_DIR/ronavi.log" || fail "no connected line"

echo "-- fallback network: still unreachable after the switch, no third attempt"
new_data_dir fallback-dead
base_config wifi_fallback_enabled=true wifi_fallback_ssid="\"$FALLBACK\""
fallback_world Dorm-WiFi
PATH="$T/bin:$PATH" FAKE_NMCLI_DIR="$NM" ensure_at "$D 07:20:00"
expect_eq "$(last_run_line)" "ensure: trigger=calendar outcome=unreachable tries=0" "dead fallback run"
expect_eq "$(day_texts $D)" "note 服务器不可达,切到兜底网络 $FALLBACK
fail 连不上校园网" "dead fallback day log"
expect_eq "$(nm_calls "connection add type wifi con-name $FALLBACK ssid $FALLBACK")" 1 "open profile added"
expect_eq "$(nm_calls "connection up id $FALLBACK")" 1 "one switch only"
expect_eq "$(page_probes)" 2 "no third attempt"
grep -qF "wifictl: 已为开放网络 '$FALLBACK' 创建临时 profile" "$RONAVI_DATA_DIR/ronavi.log" || fail "no profile line"
sim reset '{}' >/dev/null

CLOSED="http://127.0.0.1:$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"

echo "-- unreachable, three days into vacation mode"
new_data_dir vacation
write_config uid="\"$UID_OK\"" url="\"$CLOSED\""
for day in 2026-12-21 2026-12-22 2026-12-23; do
  ensure_at "$day 07:00:00"
  expect_eq "$(last_run_line)" "ensure: trigger=calendar outcome=unreachable tries=0" "unreachable $day"
done
expect_eq "$(day_texts 2026-12-21)" "fail 连不上校园网" "first day"
expect_eq "$(day_texts 2026-12-23)" "silent 连不上,今天先不打扰,明天再试一次" "third day"
expect_eq "$(state_get 's["vacation_auto"]')" true "vacation_auto"
ensure_at "2026-12-23 07:30:00" --trigger patrol
expect_eq "$(last_run_line)" "ensure: trigger=patrol outcome=silent tries=0" "silent run"

echo "-- no_creds, creds-missing notice on the second day"
new_data_dir nocreds
write_config uid='"202300001111"' url="\"$BASE\""
ensure_at "2026-12-21 07:00:00"
expect_eq "$(last_run_line)" "ensure: trigger=calendar outcome=no_creds tries=0" "no_creds"
grep -q 'ensure: 未配置凭据,跳过' "$RONAVI_DATA_DIR/ronavi.log" || fail "no creds log line"
ensure_at "2026-12-22 07:00:00"
expect_eq "$(day_texts 2026-12-22)" "fail 密码好像没存上,自动登录已经停了 2 天" "creds-missing line"
toasts | grep -qF '若纳|密码好像没存上,自动登录已经停了 2 天了' || fail "no creds-missing toast"

echo "-- master_off"
new_data_dir master
write_config uid="\"$UID_OK\"" url="\"$BASE\"" master=false
ensure_at "$D 07:00:00"
expect_eq "$(last_run_line)" "ensure: trigger=calendar outcome=master_off tries=0" "master_off"
expect_eq "$(ls "$RONAVI_DATA_DIR" | sort | tr '\n' ' ')" "config_v2.json heartbeat.json ronavi.log " "files"

echo "-- day log cannot be written: the run still settles the day"
new_data_dir daylog
base_config
mkdir -p "$RONAVI_DATA_DIR/logs/$D.jsonl"
ensure_at "$D 07:20:00" --trigger wake
expect_eq "$RC" 0 "exit status with an unwritable day log"
last_run_line | grep -q "^ensure: trigger=wake outcome=settled tries=" || fail "settled despite the day log: $(last_run_line)"
grep -q 'ensure: 日志写盘失败' "$RONAVI_DATA_DIR/ronavi.log" || fail "no day-log warning"
expect_eq "$(state_get 's["last_settle_date"]')" "$D" "day settled"
[ -f "$RONAVI_DATA_DIR/heartbeat.json" ] || fail "no heartbeat"
[ ! -d "$RONAVI_DATA_DIR/crashes" ] || fail "a crash record for a settled run"

echo "-- no notification server: the day still settles, the notice goes through notify-send"
new_data_dir nonotifier
base_config
mkdir -p "$T/nonotifier-bin"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >>"%s"\n' "$T/nonotifier-sent" >"$T/nonotifier-bin/notify-send"
chmod +x "$T/nonotifier-bin/notify-send"
before=$(toasts | wc -l)
# The recorder that run_on_private_bus.sh started leaves the bus for good.
owner_pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.Notifications | awk '/uint32/ { print $2 }')
[ -n "$owner_pid" ] || fail "no notification recorder on the bus"
kill "$owner_pid"
for _ in $(seq 100); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications | grep -q 'boolean false' && break
  sleep 0.05
done
PATH="$T/nonotifier-bin:$PATH" ensure_at "$D 07:20:00" --trigger calendar
last_run_line | grep -q "^ensure: trigger=calendar outcome=settled tries=" || fail "not settled without a notification server: $(last_run_line)"
grep -qF 'notify: D-Bus 主通道失败,降级 notify-send: ' "$RONAVI_DATA_DIR/ronavi.log" || fail "no fallback line"
grep -qF '定时任务不见了,自动登录可能已经停了。' "$T/nonotifier-sent" || fail "no notify-send notice: $(cat "$T/nonotifier-sent" 2>/dev/null)"
expect_eq "$(toasts | wc -l)" "$before" "nothing sent over D-Bus"
[ ! -d "$RONAVI_DATA_DIR/crashes" ] || fail "a crash record without a notification server"

no_secret_anywhere "$PW"
echo "ok"
