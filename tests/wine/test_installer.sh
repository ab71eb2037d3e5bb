#!/usr/bin/env bash
# The Windows installer under Wine, in a fresh prefix of its own: a silent
# install into LOCALAPPDATA, a keep-online run of the installed program
# against the (native) portal simulator with the password in Wine's
# Credential Manager, a re-install that gives up while the window's mutex
# is held, one that waits for it to go, one while a keep-online run uses
# the program, and the silent uninstaller (keeping the data directory, and
# with /PURGE removing it).
set -uo pipefail
: "${RONAVI_WIN_BUILD:?}" "${RONAVI_BUILD:?}" "${RONAVI_SRC:?}"
WB="$RONAVI_WIN_BUILD"
SIM="$RONAVI_BUILD/ronavi-portal-sim"

cmake --build "$WB" -j"${JOBS:-6}" --target installer ronavi_hold_mutex ronavi_wincred >/dev/null || {
  echo "FAIL: building the installer"
  exit 1
}
version="$(sed -n 's/^project(ronavi VERSION \([0-9.]*\) .*/\1/p' "$RONAVI_SRC/CMakeLists.txt")"
SETUP="$WB/ronavi-setup-$version.exe"
[ -f "$SETUP" ] || { echo "FAIL: no $SETUP"; exit 1; }

export WINEPREFIX="$WB/wineprefix-installer" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
T="$(mktemp -d "${TMPDIR:-/tmp}/ronavi-inst-XXXXXX")"
SIM_PID=
HOLD_PID=
cleanup() {
  [ -n "$HOLD_PID" ] && kill "$HOLD_PID" 2>/dev/null
  [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null
  wineserver -k 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT
fails=0
expect() {  # expect <what> <want> <got>
  if [ "$2" = "$3" ]; then
    echo "ok: $1"
  else
    echo "FAIL: $1: want [$2], got [$3]"
    fails=$((fails + 1))
  fi
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }

rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
timeout 300 wineboot -i >/dev/null 2>&1
timeout 120 wineserver -w

winvar() { wine cmd /c "echo %$1%" 2>/dev/null | tr -d '\r'; }
LA="$(winepath -u "$(winvar LOCALAPPDATA)" 2>/dev/null)"
AD="$(winepath -u "$(winvar APPDATA)" 2>/dev/null)"
LA="${LA%/}"
AD="${AD%/}"
INST="$LA/Programs/Ronavi"
DATA="$LA/Ronavi"
LNK="$AD/Microsoft/Windows/Start Menu/Programs/若纳/若纳.lnk"
UNINST_KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Ronavi'
regval() { wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | awk -v n="$2" '$1 == n { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'; }
haskey() { if wine reg query "$1" >/dev/null 2>&1; then echo yes; else echo no; fi; }

echo "-- silent install"
wine "$SETUP" /S
expect "install exit status" 0 "$?"
timeout 60 wineserver -w
for f in ronavi.exe ronavi-icon-256.png uninstall.exe; do
  expect "installed $f" yes "$(yes_if test -f "$INST/$f")"
done
if [ -f "$RONAVI_SRC/src/app/static/index.html" ] || [ -f "$RONAVI_SRC/app/static/index.html" ]; then
  expect "installed the page" yes "$(yes_if test -f "$INST/app/static/index.html")"
fi
expect "Start-menu shortcut" yes "$(yes_if test -f "$LNK")"
expect "Apps & features: version" "$version" "$(regval "$UNINST_KEY" DisplayVersion)"
expect "Apps & features: publisher" "Ronavi" "$(regval "$UNINST_KEY" Publisher)"
expect "Apps & features: uninstaller" "\"$(winvar LOCALAPPDATA)\\Programs\\Ronavi\\uninstall.exe\"" "$(regval "$UNINST_KEY" UninstallString)"
size_kb=$(( $(regval "$UNINST_KEY" EstimatedSize) ))
expect "Apps & features: size in KB" yes "$(yes_if test "$size_kb" -gt 100)"
expect "installed ronavi.exe --version" "ronavi $version" "$(wine "$INST/ronavi.exe" --version 2>/dev/null | tr -d '\r' | head -n1)"

echo "-- the installed program settles a day against the simulator"
UID_OK=202312345678
PW='p@ss+w#rd%/中文'
"$SIM" --port 0 --port-file "$T/sim.port" --account "$UID_OK:$PW" >"$T/sim.log" 2>&1 &
SIM_PID=$!
for _ in $(seq 100); do [ -s "$T/sim.port" ] && break; sleep 0.05; done
BASE="http://127.0.0.1:$(cat "$T/sim.port")"
mkdir -p "$DATA"
printf '{"uid": "%s", "url": "%s", "login_retries": 1, "retry_seconds": 5}' "$UID_OK" "$BASE" >"$DATA/config_v2.json"
printf '%s\n' "$PW" | wine "$WB/ronavi_wincred.exe" store "$UID_OK"
expect "password stored in the Credential Manager" 1 "$(wine "$WB/ronavi_wincred.exe" count | tr -d '\r')"
today="$(date +%F)"
timeout 120 wine "$INST/ronavi.exe" --ensure --trigger calendar >"$T/ensure.out" 2>&1
expect "--ensure exit status" 0 "$?"
expect "run line" "ensure: trigger=calendar outcome=settled tries=1" \
  "$(grep -o 'ensure: trigger=.*' "$DATA/ronavi.log" | tr -d '\r' | tail -n1)"
expect "day log: logged in" yes "$(yes_if grep -qF '"已登录 · 2023…5678"' "$DATA/logs/$today.jsonl")"
expect "the portal session is ours" "$UID_OK" \
  "$(curl -fsS "$BASE/__sim/state" | python3 -c 'import json,sys; print(json.load(sys.stdin)["session"])')"
# The window registers these at its start; stand in for it.
wine reg add 'HKCU\Software\Classes\ronavi\shell\open\command' /ve /d "\"$(winvar LOCALAPPDATA)\\Programs\\Ronavi\\ronavi.exe\" \"%1\"" /f >/dev/null 2>&1
wine reg add 'HKCU\Software\Classes\AppUserModelId\Ronavi.Ronavi' /v DisplayName /d 若纳 /f >/dev/null 2>&1
expect "protocol and app identity keys present" "yes yes" \
  "$(haskey 'HKCU\Software\Classes\ronavi') $(haskey 'HKCU\Software\Classes\AppUserModelId\Ronavi.Ronavi')"

echo "-- re-install while the window runs: gives up after 30 s"
mkdir -p "$INST/app/static"
echo "old" >"$INST/app/static/old-marker.txt"
before="$(stat -c %Y.%s "$INST/ronavi.exe")"
wine "$WB/ronavi_hold_mutex.exe" "$(winepath -w "$T/held" 2>/dev/null)" 60 >/dev/null 2>&1 &
HOLD_PID=$!
for _ in $(seq 200); do [ -f "$T/held" ] && break; sleep 0.05; done
expect "mutex holder running" yes "$(yes_if test -f "$T/held")"
start=$SECONDS
wine "$SETUP" /S
rc=$?
took=$((SECONDS - start))
expect "gave up: exit status 2" 2 "$rc"
expect "waited about 30 s" yes "$(yes_if test "$took" -ge 29 -a "$took" -le 45)"
expect "old files untouched" "yes $before" "$(yes_if test -f "$INST/app/static/old-marker.txt") $(stat -c %Y.%s "$INST/ronavi.exe")"
kill "$HOLD_PID" 2>/dev/null
wait "$HOLD_PID" 2>/dev/null
HOLD_PID=
timeout 30 wineserver -w

echo "-- re-install while the window closes within the wait"
rm -f "$T/held"
wine "$WB/ronavi_hold_mutex.exe" "$(winepath -w "$T/held" 2>/dev/null)" 4 >/dev/null 2>&1 &
HOLD_PID=$!
for _ in $(seq 200); do [ -f "$T/held" ] && break; sleep 0.05; done
start=$SECONDS
wine "$SETUP" /S
rc=$?
took=$((SECONDS - start))
expect "waited for the window, then installed" "0 yes" "$rc $(yes_if test "$took" -ge 2)"
expect "the old page's files replaced" no "$(yes_if test -f "$INST/app/static/old-marker.txt")"
wait "$HOLD_PID" 2>/dev/null
HOLD_PID=
timeout 30 wineserver -w

echo "-- re-install while a keep-online run uses the program"
# The portal never answers, so the run keeps ronavi.exe busy for seconds.
curl -fsS -X POST -H 'Content-Type: application/json' \
  --data '{"faults": {"/": {"kind": "silent"}, "/drcom/chkstatus": {"kind": "silent"}}}' "$BASE/__sim/state" >/dev/null
wine "$INST/ronavi.exe" --ensure --trigger patrol >/dev/null 2>&1 &
RUN_PID=$!
sleep 3
expect "keep-online run still going" yes "$(yes_if kill -0 "$RUN_PID")"
touch -d 2020-01-01 "$INST/ronavi.exe"
wine "$SETUP" /S
expect "installed beside the running program" "0 new" "$? $([ "$(date -r "$INST/ronavi.exe" +%Y)" = 2020 ] && echo old || echo new)"
wait "$RUN_PID" 2>/dev/null
curl -fsS -X POST -H 'Content-Type: application/json' --data '{"clear_faults": true}' "$BASE/__sim/state" >/dev/null
timeout 30 wineserver -w

echo "-- silent uninstall"
wine "$INST/uninstall.exe" /S
expect "uninstall exit status" 0 "$?"
# The uninstaller re-starts itself from a temporary copy: wait for it.
timeout 120 wineserver -w
expect "program folder removed (the old executable too)" no "$(yes_if test -e "$INST")"
expect "shortcut removed" no "$(yes_if test -e "$LNK")"
expect "Apps & features entry removed" no "$(haskey "$UNINST_KEY")"
expect "protocol key removed" no "$(haskey 'HKCU\Software\Classes\ronavi')"
expect "app identity key removed" no "$(haskey 'HKCU\Software\Classes\AppUserModelId\Ronavi.Ronavi')"
expect "credential removed" 0 "$(wine "$WB/ronavi_wincred.exe" count | tr -d '\r')"
expect "credential backup removed" no "$(yes_if test -e "$DATA/vault_backup.json")"
expect "data directory kept" "yes yes" "$(yes_if test -f "$DATA/config_v2.json") $(yes_if test -f "$DATA/logs/$today.jsonl")"

echo "-- silent uninstall with /PURGE"
wine "$SETUP" /S
wine "$INST/uninstall.exe" /S /PURGE
timeout 120 wineserver -w
expect "program folder and data directory removed" "no no" "$(yes_if test -e "$INST") $(yes_if test -e "$DATA")"

if [ "$fails" -gt 0 ]; then
  echo "test_installer: $fails failed"
  exit 1
fi
echo "test_installer: ok"
