#!/usr/bin/env bash
# `ronavi --ensure --trigger network`, the watcher's reconnect-only pass,
# end to end with the portal simulator: it logs in only when the session is
# gone, and otherwise leaves every file as it was.
source "$(dirname "$0")/lib.sh"
on_private_bus "$@"

UID_OK=202312345678
PW='p@ss+w#rd%/中文'
OTHER=201999998888
start_sim --account "$UID_OK:$PW"
store_password "$UID_OK" "$PW"
D=2026-12-21

# only_heartbeat: no run state and no day log, only the heartbeat that
# every run writes (and the vault's own files from reading the password).
only_heartbeat() {
  expect_eq "$(cd "$RONAVI_DATA_DIR" && ls | grep -Ev '^(ronavi\.log|config_v2\.json|vault_.*\.json)$' | tr '\n' ' ')" \
    "heartbeat.json " "files after a pass that did nothing"
}

echo "-- portal unreachable, fallback network configured: nothing"
new_data_dir unreachable
write_config uid="\"$UID_OK\"" url='"http://127.0.0.1:9"' trigger_time='"07:00"' \
  wifi_fallback_enabled=true wifi_fallback_ssid='"Backup-WiFi"'
ensure_at "$D 12:00:00" --trigger network
expect_eq "$RC" 0 "exit status"
expect_eq "$(last_run_line)" "ensure: trigger=network outcome=unreachable tries=0" "run line"
only_heartbeat
expect_eq "$(toasts)" "" "no toast"

echo "-- still logged in: nothing"
new_data_dir online
write_config uid="\"$UID_OK\"" url="\"$BASE\"" trigger_time='"07:00"'
sim state "{\"session\": \"$UID_OK\"}" >/dev/null
ensure_at "$D 12:00:00" --trigger network
expect_eq "$(last_run_line)" "ensure: trigger=network outcome=online tries=0" "run line"
only_heartbeat

echo "-- session dropped: logged in again"
sim state '{"session": null}' >/dev/null
ensure_at "$D 12:00:00" --trigger network
expect_eq "$(last_run_line)" "ensure: trigger=network outcome=settled tries=1" "run line"
expect_eq "$(sim state | python3 -c 'import json,sys; print(json.load(sys.stdin)["session"])')" "$UID_OK" "online again"

echo "-- another account online: taken back as any run does"
sim state "{\"session\": \"$OTHER\"}" >/dev/null
ensure_at "$D 12:30:00" --trigger network
expect_eq "$(last_run_line)" "ensure: trigger=network outcome=settled_skip tries=1" "run line"
expect_eq "$(sim state | python3 -c 'import json,sys; print(json.load(sys.stdin)["session"])')" "$UID_OK" "own session"
if toasts | grep -q '连不上'; then fail "a reachability toast: $(toasts)"; fi
echo "PASS"
