#!/usr/bin/env bash
# Runs a command inside a private D-Bus session bus that auto-starts
# nothing, with gnome-keyring's Secret Service started and unlocked on it,
# in a throw-away HOME / XDG_RUNTIME_DIR / XDG_DATA_HOME / XDG_CONFIG_HOME.
#
#   tests/linux/run_on_private_bus.sh CMD [ARGS...]
#   tests/linux/run_on_private_bus.sh bash -c '...'
#
# The exit status is the command's. Everything started here is stopped and
# the temporary folder removed afterwards.
#
# Exported to the command:
#   DBUS_SESSION_BUS_ADDRESS   the private bus
#   RONAVI_BUS_ROOT            the temporary folder
#   RONAVI_BUS_CONFIG          the bus configuration (to start another empty bus)
#   RONAVI_KEYRING_PASSWORD    the password the login keyring was unlocked with
set -u

if [ $# -eq 0 ]; then
  echo "usage: $0 CMD [ARGS...]" >&2
  exit 2
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/ronavi-bus-XXXXXX") || exit 1
pids=()

cleanup() {
  local i p
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[$i]}" 2>/dev/null
    kill -CONT "${pids[$i]}" 2>/dev/null  # a test may have stopped it
  done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do
      kill -0 "$p" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

die() {
  echo "run_on_private_bus: $*" >&2
  exit 1
}

mkdir -p "$root/run" "$root/home" "$root/data" "$root/config" "$root/cache" "$root/tmp"
chmod 700 "$root/run" "$root/home"

# No <servicedir> and no <standard_session_servicedirs/>: the bus can
# start nothing on its own, so every test sees only what we start here.
cat >"$root/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$root/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

export HOME="$root/home"
export XDG_RUNTIME_DIR="$root/run"
export XDG_DATA_HOME="$root/data"
export XDG_CONFIG_HOME="$root/config"
export XDG_CACHE_HOME="$root/cache"
export TMPDIR="$root/tmp"
export RONAVI_BUS_ROOT="$root"
export RONAVI_BUS_CONFIG="$root/bus.conf"
export RONAVI_KEYRING_PASSWORD="${RONAVI_KEYRING_PASSWORD:-ronavi-test-keyring}"
# Nothing may reach the user's real session or display (no prompts, no
# X11 autolaunch of another bus).
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

dbus-daemon --config-file="$root/bus.conf" --nofork --nopidfile --print-address=3 3>"$root/bus.addr" 2>"$root/bus.log" &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$root/bus.addr" ] && break
  kill -0 "${pids[0]}" 2>/dev/null || die "dbus-daemon exited"
  sleep 0.05
done
[ -s "$root/bus.addr" ] || die "dbus-daemon gave no address"
DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$root/bus.addr")
export DBUS_SESSION_BUS_ADDRESS

name_owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}

# wait_for_name NAME PID: waits until NAME is owned on the bus, failing
# early when PID exits.
wait_for_name() {
  local _
  for _ in $(seq 200); do
    name_owned "$1" && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  name_owned "$1"
}

printf '%s' "$RONAVI_KEYRING_PASSWORD" |
  gnome-keyring-daemon --foreground --components=secrets --unlock >"$root/keyring.log" 2>&1 &
pids+=($!)
wait_for_name org.freedesktop.secrets "${pids[1]}" ||
  die "org.freedesktop.secrets was not owned in time: $(cat "$root/keyring.log")"

# --- extras ----------------------------------------------------------------
# Other services the tests need on this bus start here. Each is started in
# the background with the environment above and stopped at the end.
#   RONAVI_NOTIFY_RECORDER  a notification server (org.freedesktop.Notifications)
#   RONAVI_BUS_EXTRAS       more executables, separated by spaces
start_extra() {
  "$@" &
  pids+=($!)
}
start_extras() {
  if [ -n "${RONAVI_NOTIFY_RECORDER:-}" ]; then
    # It records to $RONAVI_NOTIFY_LOG; the command starts once it owns the name.
    start_extra "$RONAVI_NOTIFY_RECORDER"
    local n
    for n in $(seq 100); do
      name_owned org.freedesktop.Notifications && break
      kill -0 "${pids[-1]}" 2>/dev/null || die "notification recorder exited"
      sleep 0.05
    done
    name_owned org.freedesktop.Notifications || die "org.freedesktop.Notifications was not owned in time"
  fi
  local x
  for x in ${RONAVI_BUS_EXTRAS:-}; do
    start_extra "$x"
  done
}
start_extras
# ---------------------------------------------------------------------------

"$@"
status=$?
if [ $status -ne 0 ] && [ -s "$root/keyring.log" ]; then
  echo "--- gnome-keyring-daemon said:" >&2
  cat "$root/keyring.log" >&2
fi
exit $status
