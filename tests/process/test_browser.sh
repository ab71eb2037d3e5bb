#!/usr/bin/env bash
# The page in Debian's Chromium (headless, playwright-core) against the real
# GUI process `ronavi --no-window`, the campus portal simulator and the
# Secret Service on a private bus. Screenshots of every view go to
# $RONAVI_BUILD/screenshots/.
set -euo pipefail
: "${RONAVI_BIN:?}" "${RONAVI_SRC:?}"

case "${RONAVI_BUILD:-}" in
  *asan*)
    echo "browser test: skipped in the sanitizer build (it runs with the native build)"
    exit 0
    ;;
esac

CHROMIUM=/usr/lib/chromium/chromium
BROWSER_DIR="$RONAVI_SRC/tests/browser"
command -v node >/dev/null || { echo "FAIL: node is missing (scripts/install-deps.sh)" >&2; exit 1; }
[ -x "$CHROMIUM" ] || { echo "FAIL: $CHROMIUM is missing (scripts/install-deps.sh)" >&2; exit 1; }

# Before the private bus: npm keeps its cache in the real HOME.
if [ ! -f "$BROWSER_DIR/node_modules/playwright-core/package.json" ]; then
  (cd "$BROWSER_DIR" && npm ci --no-audit --no-fund --loglevel=error)
fi

source "$(dirname "$0")/lib.sh"
on_private_bus "$@"

# The program's local time at noon whatever the hour here, so neither the
# portal's opening time nor midnight falls inside the run.
utc_h=$((10#$(date -u +%H)))
export TZ="LOC$((utc_h - 12))"

UID_OK=202312345678
PW='p@ss+w#rd%/中文'
OTHER=201999998888
start_sim --account "$UID_OK:$PW"

new_data_dir gui
write_config url="\"$BASE\""

# WiFi through the stand-in nmcli: two saved networks nearby.
NM="$T/nmcli"
mkdir -p "$NM" "$T/bin"
ln -sf "$RONAVI_SRC/tests/process/stand_in_nmcli.sh" "$T/bin/nmcli"
echo "" >"$NM/ssid"
printf '%s\n' Campus-WiFi Dorm-5G >"$NM/profiles"
export PATH="$T/bin:$PATH" FAKE_NMCLI_DIR="$NM"

start_gui

SHOTS="${RONAVI_BUILD:-$T}/screenshots"
mkdir -p "$SHOTS"

RONAVI_URL="$URL" SIM_BASE="$BASE" SHOT_DIR="$SHOTS" CHROMIUM="$CHROMIUM" \
  UID_OK="$UID_OK" PW_OK="$PW" OTHER_UID="$OTHER" \
  node "$BROWSER_DIR/run.mjs"

# The password went only to the Secret Service.
stop_pids "$GUI_PID"
GUI_PID=
for secret in "$PW" not-the-password wrong-again; do no_secret_anywhere "$secret"; done
if grep -rqaF -- "$TOKEN" "$RONAVI_DATA_DIR"; then fail "the token appears in the data directory"; fi
echo "browser test: passed; screenshots in $SHOTS"
