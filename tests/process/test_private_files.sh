#!/usr/bin/env bash
# The data directory is the user's alone (Linux), whatever the umask: a
# keep-online run, a queued feedback item and the GUI's settings leave only
# folders 0700 and files 0600, and a directory an older version left open
# is closed on start (the program's own names only; the user's other files
# in a folder of their choosing keep their rights).
source "$(dirname "$0")/lib.sh"
on_private_bus "$@"
: "${RONAVI_BUILD:?}"
SUBMIT="$RONAVI_BUILD/ronavi_fb_submit"

UID_OK=202312345678
PW='p@ss+w#rd%/中文'
start_sim --account "$UID_OK:$PW"
store_password "$UID_OK" "$PW"
export RONAVI_STATIC_DIR="$T/static"
mkdir -p "$RONAVI_STATIC_DIR"
printf '<!doctype html><title>t</title>' >"$RONAVI_STATIC_DIR/index.html"
# Feedback finds no endpoint, so it is queued.
export RONAVI_SITE_URL="http://127.0.0.1:9"

# loose_entries DIR: what other users could read or enter, "mode path".
loose_entries() {
  find "$1" \( -type d ! -perm 700 -o -type f ! -perm 600 \) -printf '%m %P\n' | sort
}

# use_everything: the writers of both process kinds, one after another.
use_everything() {
  ensure_at "2026-12-21 07:20:00" --trigger calendar
  expect_eq "$RC" 0 "ensure status"
  out=$("$SUBMIT" problem "早上没登上")
  echo "$out" | grep -q '"result": "queued"' || fail "feedback not queued: $out"
  start_gui
  code=$(curl -sS -o "$T/save" -w '%{http_code}' -X POST -H "X-Ronavi-Token: $TOKEN" \
    -H 'Content-Type: application/json' --data '{"trigger_time": "07:10"}' "$U/api/saveConfig")
  expect_eq "$code" 200 "saveConfig"
  grep -q '"ok": *true' "$T/save" || fail "saveConfig: $(cat "$T/save")"
  stop_pids "$GUI_PID"
  GUI_PID=
}

for mask in 002 022; do
  echo "-- a fresh profile under umask $mask"
  umask "$mask"
  # Nothing exists yet: the program makes the directory and its parent.
  export RONAVI_DATA_DIR="$T/fresh-$mask/Ronavi"
  ensure_at "2026-12-21 07:19:00" --trigger calendar
  expect_eq "$(stat -c %a "$T/fresh-$mask")" 700 "parent made by the program"
  write_config uid="\"$UID_OK\"" url="\"$BASE\"" trigger_time='"07:00"'
  use_everything
  for f in ensure_state.json heartbeat.json ronavi.log config_v2.json config_v2.backup.json; do
    [ -f "$RONAVI_DATA_DIR/$f" ] || fail "umask $mask: no $f"
  done
  ls "$RONAVI_DATA_DIR"/feedback_queue/*.json >/dev/null || fail "umask $mask: no queued item"
  ls "$RONAVI_DATA_DIR"/logs/*.jsonl >/dev/null || fail "umask $mask: no day log"
  expect_eq "$(stat -c %a "$RONAVI_DATA_DIR")" 700 "umask $mask: data directory"
  expect_eq "$(loose_entries "$RONAVI_DATA_DIR")" "" "umask $mask: entries others could read"
  echo "ok: umask $mask: every folder 0700, every file 0600 ($(find "$RONAVI_DATA_DIR" -mindepth 1 -printf '%P\n' | sort | tr '\n' ' '))"
done

echo "-- a directory left open by an older version"
umask 022
new_data_dir older
write_config uid="\"$UID_OK\"" url="\"$BASE\"" trigger_time='"07:00"'
mkdir -p "$RONAVI_DATA_DIR/logs" "$RONAVI_DATA_DIR/photos"
printf '{"ts":"07:00:00","level":"ok","text":"x"}\n' >"$RONAVI_DATA_DIR/logs/2026-12-20.jsonl"
printf 'old line\n' >"$RONAVI_DATA_DIR/ronavi.log"
printf 'mine\n' >"$RONAVI_DATA_DIR/notes.txt"
chmod 755 "$RONAVI_DATA_DIR"
"$RONAVI_BIN" --version >/dev/null
expect_eq "$(stat -c %a "$RONAVI_DATA_DIR")" 755 "--version touches nothing"
ensure_at "2026-12-21 07:20:00" --trigger calendar
expect_eq "$(stat -c %a "$RONAVI_DATA_DIR")" 700 "data directory tightened"
expect_eq "$(loose_entries "$RONAVI_DATA_DIR")" "644 notes.txt
755 photos" "only the user's own things keep their rights"
echo "ok: an open directory is closed on start, the user's other files are left alone"
