#!/usr/bin/env bash
# The vault through the executable against a real Secret Service on a
# private bus: --clear-creds removes exactly the default service's entries
# and the vault's files, the fake-account seeding stores its placeholder in
# the keyring and only protected in the data directory, and with the Secret
# Service gone the vault reports failed / degraded without hanging.
set -euo pipefail
if [ -z "${RONAVI_BUS_ROOT:-}" ]; then
  exec "$RONAVI_SRC/tests/linux/run_on_private_bus.sh" bash "$0" "$@"
fi

DIR="$(mktemp -d)"
trap 'rm -rf "$DIR"' EXIT
export RONAVI_DATA_DIR="$DIR/data"
D="$RONAVI_DATA_DIR"
mkdir -p "$D"

fail() {
  echo "FAIL: $*" >&2
  [ -f "$D/ronavi.log" ] && sed 's/^/  log: /' "$D/ronavi.log" >&2
  exit 1
}
ronavi() { timeout 30 "$RONAVI_BIN" "$@" || fail "ronavi $* exited $?"; }
lookup() { secret-tool lookup "$@" 2>/dev/null || true; }

# --- --clear-creds: the default service only -----------------------------------
printf 'pw-compound' | secret-tool store --label=a target 2024000011@Ronavi
printf 'pw-bare' | secret-tool store --label=b target Ronavi user 2024000011
printf 'pw-uat' | secret-tool store --label=c target 2024000011@RonaviUAT
printf '{"uid": "2024000011", "password": "pw-compound"}' >"$D/vault_backup.json"
printf '{"vault_state": "degraded"}' >"$D/vault_state.json"
printf '{"uid": "2024000011", "password": "pw-uat"}' >"$D/vault_backup_RonaviUAT.json"
ronavi --clear-creds
[ -z "$(lookup target 2024000011@Ronavi)" ] || fail "compound entry survived"
[ -z "$(lookup target Ronavi)" ] || fail "bare entry survived"
[ "$(lookup target 2024000011@RonaviUAT)" = pw-uat ] || fail "another service's entry was deleted"
[ ! -e "$D/vault_backup.json" ] || fail "backup survived"
[ ! -e "$D/vault_state.json" ] || fail "state file survived"
[ -e "$D/vault_backup_RonaviUAT.json" ] || fail "another service's backup was deleted"
rm -f "$D/vault_backup_RonaviUAT.json"

# --- fake-account seeding into the keyring ----------------------------------------
RONAVI_FAKE_LOGIN=1 ronavi --clear-creds
placeholder="$(lookup target UAT_FAKE@RonaviUAT)"
[ -n "$placeholder" ] || fail "no placeholder in the keyring"
grep -q '"password_dpapi"' "$D/vault_backup_RonaviUAT.json" || fail "no protected backup"
if grep -rqF -- "$placeholder" "$D"; then fail "placeholder password in the clear in the data directory"; fi
key="${XDG_CONFIG_HOME}/ronavi/vault.key"
[ "$(stat -c %a "$key")" = 600 ] || fail "key file mode $(stat -c %a "$key")"
RONAVI_FAKE_LOGIN=1 ronavi --clear-creds
[ "$(grep -c 'UAT: 写 vault 假密码(service=RonaviUAT)' "$D/ronavi.log")" = 1 ] || fail "placeholder written twice"
cp "$D/vault_backup_RonaviUAT.json" "$DIR/uat_backup.json"

# --- no Secret Service -------------------------------------------------------------
# No backup: failed, and the seeding reports that it could not store.
rm -rf "$D"
mkdir -p "$D"
start=$(date +%s)
env -u DBUS_SESSION_BUS_ADDRESS RONAVI_FAKE_LOGIN=1 timeout 30 "$RONAVI_BIN" --clear-creds || fail "exit $?"
grep -q 'vault: 凭据管理器与备份库都不可用(vault_state=failed)' "$D/ronavi.log" || fail "no failed line"
grep -q 'UAT: vault 写假密码失败(可能没凭据管理器)' "$D/ronavi.log" || fail "no seeding failure line"
[ "$(cat "$D/vault_state.json")" = '{"vault_state": "failed"}' ] || fail "state $(cat "$D/vault_state.json")"

# A backup of the account: three rounds, then served from the backup.
cp "$DIR/uat_backup.json" "$D/vault_backup_RonaviUAT.json"
: >"$D/ronavi.log"
env -u DBUS_SESSION_BUS_ADDRESS RONAVI_FAKE_LOGIN=1 timeout 30 "$RONAVI_BIN" --clear-creds || fail "exit $?"
for n in 1 2 3; do
  grep -q "vault: 重建第 $n 轮失败: " "$D/ronavi.log" || fail "no round $n line"
done
grep -q 'vault: 3 轮重建未成,备份库接管(vault_state=degraded)' "$D/ronavi.log" || fail "no degraded line"
grep -q 'UAT: 写 vault 假密码' "$D/ronavi.log" && fail "the backup's password was not served"
[ "$(cat "$D/vault_state.json")" = '{"vault_state": "degraded"}' ] || fail "state $(cat "$D/vault_state.json")"
[ $(($(date +%s) - start)) -lt 20 ] || fail "a missing Secret Service took too long"

# The service is back: the lost entry is written back from the backup.
: >"$D/ronavi.log"
printf '{"vault_state": "degraded"}' >"$D/vault_state.json"
secret-tool clear target UAT_FAKE@RonaviUAT
RONAVI_FAKE_LOGIN=1 ronavi --clear-creds
grep -q 'vault: 条目丢失,备份自愈回写(uid=UAT_…)' "$D/ronavi.log" || fail "no heal line"
[ "$(lookup target UAT_FAKE@RonaviUAT)" = "$placeholder" ] || fail "entry not written back"
# (--clear-creds then removed the state file, which reads as ok.)
[ ! -e "$D/vault_state.json" ] || fail "state file left: $(cat "$D/vault_state.json")"
echo "vault keyring process test passed"
