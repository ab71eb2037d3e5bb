# Shared setup of the Wine tests that drive `ronavi.exe --no-window` from
# the Linux side: the prefix, a scratch folder T, the native portal
# simulator and the GUI under Wine. Sourced by tests/wine/test_*.sh;
# RONAVI_WIN_BUILD and RONAVI_SRC come from the caller (scripts/test-all.sh).
set -euo pipefail
: "${RONAVI_WIN_BUILD:?}" "${RONAVI_SRC:?}"
source "$RONAVI_SRC/tests/process/common.sh"

export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX="${WINEPREFIX:-$RONAVI_WIN_BUILD/wineprefix}"
EXE="$RONAVI_WIN_BUILD/ronavi.exe"
PORTAL_SIM="${RONAVI_BUILD:-$RONAVI_SRC/build}/ronavi-portal-sim"

T=$(mktemp -d "${TMPDIR:-/tmp}/ronavi-wine-XXXXXX")
GUI_PID= SIM_PID=
trap cleanup EXIT

# start_gui [ronavi args...]: `ronavi.exe --no-window` under Wine as GUI_PID,
# standard error in $T/gui.err; URL, PORT, TOKEN and U from its line.
start_gui() {
  : >"$T/gui.out"
  wine "$EXE" --no-window "$@" >"$T/gui.out" 2>"$T/gui.err" &
  GUI_PID=$!
  wait_url_line 600 0.1
  parse_url_line "$(head -n1 "$T/gui.out" | tr -d '\r')"
}
