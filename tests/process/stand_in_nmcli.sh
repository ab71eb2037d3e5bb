#!/usr/bin/env bash
# Stands in for nmcli in the process tests (linked as "nmcli" into a folder
# put first on PATH). It answers the commands the WiFi backend issues from a
# state folder $FAKE_NMCLI_DIR:
#   ssid      the current network ("" for none)
#   profiles  saved connection names, one a line (name = SSID)
#   on_up     optional "URL JSON": POSTed with curl once `connection up`
#             has switched, so a test can let the switch change the world
#   calls     every command line, appended
set -euo pipefail

dir=${FAKE_NMCLI_DIR:?}
printf '%s\n' "$*" >>"$dir/calls"

args=()
while [ $# -gt 0 ]; do
  case "$1" in
    -t) shift ;;
    -f | --wait) shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done

ssid=$(cat "$dir/ssid" 2>/dev/null || true)
touch "$dir/profiles"

# Terse mode escapes ":" and "\" inside values.
esc() { printf '%s' "$1" | sed 's/[\\:]/\\&/g'; }

case "${args[*]}" in
  "device status")
    if [ -n "$ssid" ]; then
      echo "wlan0:wifi:connected:$(esc "$ssid")"
    else
      echo "wlan0:wifi:disconnected:"
    fi
    echo "lo:loopback:unmanaged:"
    ;;
  "device wifi list --rescan no")
    if [ -n "$ssid" ]; then echo "yes:$(esc "$ssid"):wlan0"; fi
    ;;
  "device wifi list")
    while IFS= read -r p; do [ -n "$p" ] && echo "$(esc "$p"):70"; done <"$dir/profiles"
    ;;
  "connection show")
    while IFS= read -r p; do [ -n "$p" ] && echo "$(esc "$p"):802-11-wireless"; done <"$dir/profiles"
    ;;
  "connection add type wifi con-name "*)
    echo "${args[5]}" >>"$dir/profiles"
    echo "Connection '${args[5]}' successfully added."
    ;;
  "connection up id "*)
    name=${args[3]}
    if ! grep -qxF -- "$name" "$dir/profiles"; then
      echo "Error: unknown connection '$name'." >&2
      exit 10
    fi
    printf '%s\n' "$name" >"$dir/ssid"
    if [ -s "$dir/on_up" ]; then
      read -r url body <"$dir/on_up"
      curl -fsS -o /dev/null -X POST -H 'Content-Type: application/json' --data "$body" "$url"
    fi
    echo "Connection successfully activated."
    ;;
  *)
    echo "Error: the stand-in does not know: ${args[*]}" >&2
    exit 2
    ;;
esac
