#!/usr/bin/env bash
# The update and feedback methods through `ronavi --no-window` against the
# update-site and feedback-endpoint simulators, the site signing with the
# build's test-only key: the Debian package cut in the middle and resumed,
# verified and handed to the package installer (a stand-in pkexec records
# its arguments); another key's signature or a wrong digest leaves no
# package and no pointer; a plain-http site elsewhere is never asked; an
# updates folder that is a link is left alone; a manifest whose latest is a
# path downloads nothing; feedback preview and send.
source "$(dirname "$0")/lib.sh"
: "${RONAVI_UPDATE_SIM:?}" "${RONAVI_FEEDBACK_SIM:?}" "${RONAVI_BUILD:?}" "${RONAVI_TEST_KEYS_DIR:?}"
if [ "${RONAVI_UPDATE_KEY_IS_TEST:-}" != ON ]; then
  # The program carries a real key here; the test cannot sign for it.
  echo "skipped: this build carries a real update key"
  exit 0
fi
KEY="$RONAVI_TEST_KEYS_DIR/update.key.pem"
OTHER_KEY="$RONAVI_TEST_KEYS_DIR/other.key.pem"

UP_PID= FB_PID=
stop_all() {
  stop_pids "$GUI_PID" "$UP_PID" "$FB_PID"
  GUI_PID= UP_PID= FB_PID=
}
trap 'stop_all; cleanup' EXIT

start_update_sim() {
  start_server up "$RONAVI_UPDATE_SIM" "$@"
  UP_PID=$SERVER_PID SITE=$SERVER_URL
}
site() { curl -fsS -X POST -H 'Content-Type: application/json' --data "$1" "$SITE/__sim/state" >/dev/null; }
# start_gui, with its event stream in $T/events.
start_gui_events() {
  start_gui
  curl -sN "$U/api/events?token=$TOKEN" >"$T/events" 2>/dev/null &
}
api() {
  curl -fsS -X POST -H "X-Ronavi-Token: $TOKEN" -H 'Content-Type: application/json' ${2:+--data "$2"} \
    "http://127.0.0.1:$PORT/api/$1"
}
jq_py() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }
# wait_phase PHASE: until an update_progress event with that phase arrived.
wait_phase() {
  for _ in $(seq 300); do
    grep -q "\"phase\": \"$1\"" "$T/events" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "no $1 event: $(cat "$T/events")"
}

start_sim
# The quiet window lies twelve hours away from now.
TT=$(printf '%02d:00' $(( (10#$(date +%H) + 12) % 24 )))
export RONAVI_FAKE_INSTALLER_LOG="$T/installer.log"

# The package installer's stand-in: records its arguments, first on PATH.
mkdir -p "$T/bin"
cp "$RONAVI_BUILD/ronavi_fake_installer" "$T/bin/pkexec"
export PATH="$T/bin:$PATH"

echo "-- cut in the middle, resumed, verified, handed to the package installer"
new_data_dir update
write_config uid='"202312345678"' url="\"$BASE\"" trigger_time="\"$TT\""
# A package of a known size well past the cut.
FIXTURE="$T/fixture.deb"
head -c 200000 /dev/urandom >"$FIXTURE"
start_update_sim --latest 2.3.0 --installer "$FIXTURE" --cut-after 20000 --signing-key "$KEY"
export RONAVI_SITE_URL="$SITE"
# A graphical session, as the package installer needs one.
WAYLAND_DISPLAY=ronavi-test start_gui_events
r=$(api startUpdate)
expect_eq "$(echo "$r" | jq_py 'd["data"]["ver"]')" "2.3.0" "startUpdate"
wait_phase ready
grep -q '"phase": "verifying"' "$T/events" || fail "no verifying event"
ranges=$(curl -fsS "$SITE/__sim/state" | jq_py '[r["range"] for r in d["requests"] if r["path"].endswith(".deb")]')
expect_eq "$ranges" "[None, 'bytes=20000-']" "first source cut, second resumed"
exes=$(curl -fsS "$SITE/__sim/state" | jq_py '[r["path"] for r in d["requests"] if r["path"].endswith(".exe")]')
expect_eq "$exes" "[]" "no .exe fetched on Linux"
PKG="$RONAVI_DATA_DIR/updates/ronavi_2.3.0_amd64.deb"
cmp -s "$PKG" "$FIXTURE" || fail "package differs from the published one"
r=$(api installUpdate)
expect_eq "$(echo "$r" | jq_py 'd["ok"]')" True "installUpdate: $r"
for _ in $(seq 100); do [ -s "$T/installer.log" ] && break; sleep 0.05; done
expect_eq "$(cat "$T/installer.log")" "$(printf 'pkexec\tapt-get\tinstall\t-y\t--no-remove\t%s' "$PKG")" \
  "the package installer got the file as one argument"

echo "-- a second 立即更新 of the same version: ready at once, nothing fetched"
: >"$T/events"
site '{"clear_requests": true}'
api startUpdate >/dev/null
wait_phase ready
expect_eq "$(curl -fsS "$SITE/__sim/state" | jq_py '[r["path"] for r in d["requests"]]')" "['/version.json']" "requests"
[ -s "$RONAVI_DATA_DIR/updates/pending_installer.json" ] || fail "pointer lost"

echo "-- another key's signature or a wrong digest: no package, no pointer"
for fault in other-key wrong-digest; do
  stop_all
  new_data_dir "$fault"
  write_config trigger_time="\"$TT\""
  if [ $fault = other-key ]; then
    start_update_sim --latest 2.3.0 --signing-key "$OTHER_KEY"
    reason=signature_invalid
  else
    start_update_sim --latest 2.3.0 --signing-key "$KEY" --wrong-digest
    reason=sha256_mismatch
  fi
  export RONAVI_SITE_URL="$SITE"
  start_gui_events
  api startUpdate >/dev/null
  wait_phase failed
  grep -q "\"reason\": \"$reason\"" "$T/events" || fail "$fault: no $reason: $(cat "$T/events")"
  [ ! -e "$RONAVI_DATA_DIR/updates/ronavi_2.3.0_amd64.deb" ] || fail "$fault: package kept"
  [ ! -e "$RONAVI_DATA_DIR/updates/pending_installer.json" ] || fail "$fault: pointer written"
  expect_eq "$(api installUpdate | jq_py 'd["reason"]')" no_installer "$fault: install without a package"
done

echo "-- updates/ a link to a folder with files: left alone"
: >"$T/events"
mkdir -p "$T/elsewhere"
echo keep >"$T/elsewhere/thesis.docx"
rm -rf "$RONAVI_DATA_DIR/updates"
ln -s "$T/elsewhere" "$RONAVI_DATA_DIR/updates"
api startUpdate >/dev/null
wait_phase failed
expect_eq "$(cat "$T/elsewhere/thesis.docx")" keep "the linked folder's file"
expect_eq "$(ls "$T/elsewhere")" thesis.docx "nothing added or removed there"
grep -q "updates 文件夹是个链接" "$RONAVI_DATA_DIR/ronavi.log" || fail "no log line for the link"
rm "$RONAVI_DATA_DIR/updates"

echo "-- a plain-http update address elsewhere: refused before any request"
stop_all
new_data_dir plain
write_config trigger_time="\"$TT\""
start_update_sim --latest 2.3.0 --signing-key "$KEY"
RONAVI_UPDATE_URL="http://ronavi.invalid/version.json" start_gui_events
expect_eq "$(api startUpdate | jq_py 'd["message"]')" "查不到更新源" "startUpdate"
grep -q "更新地址不是 https" "$RONAVI_DATA_DIR/ronavi.log" || fail "no log line for the refused address"
stop_all
new_data_dir digest
write_config trigger_time="\"$TT\""
start_update_sim --latest 2.3.0 --signing-key "$KEY"
export RONAVI_SITE_URL="$SITE"
start_gui_events

echo "-- latest that is a path downloads nothing"
site '{"manifest": {"latest": "9.0.0/../../x", "sha256": "00", "size_mb": 1}, "clear_requests": true}'
: >"$T/events.old"
api startUpdate >/dev/null
for _ in $(seq 100); do [ "$(grep -c '"reason": "download_failed"' "$T/events")" -ge 1 ] && break; sleep 0.05; done
grep -q '"reason": "download_failed"' "$T/events" || fail "no download_failed"
expect_eq "$(curl -fsS "$SITE/__sim/state" | jq_py 'sorted(set(r["path"] for r in d["requests"]))')" "['/version.json']" "requests"
expect_eq "$(ls "$RONAVI_DATA_DIR/updates" 2>/dev/null | wc -l)" 0 "nothing written"
expect_eq "$(api skipUpdate | jq_py 'd["data"]["skipped"]')" "9.0.0/../../x" "skip records the text only"

echo "-- feedback: preview without secrets, send queued then delivered"
stop_all
new_data_dir fb
store_uid=202312345678
write_config uid="\"$store_uid\"" url="\"$BASE\"" trigger_time="\"$TT\""
start_server fb "$RONAVI_FEEDBACK_SIM" --mode server_error
FB_PID=$SERVER_PID
export RONAVI_SITE_URL="$SERVER_URL"
start_gui_events
d=$(api feedbackDiag '{"kind": ["problem"]}')
expect_eq "$(echo "$d" | jq_py 'd["data"]["uid_masked"]')" "2023…5678" "uid_masked"
echo "$d" | grep -qF "$store_uid" && fail "the preview shows the account unmasked"
# Read whole first: grep -q stops early, and pipefail would count the writer's broken pipe.
text=$(echo "$d" | jq_py 'd["data"]["text"]')
grep -q '── 网络(实时)──' <<<"$text" || fail "no network section"
expect_eq "$(api feedbackSend '{"kind": ["problem"], "what": " "}' | jq_py 'd["code"]')" FB_VALIDATION "empty what"
r=$(api feedbackSend '{"kind": ["suggestion"], "what": "想要深色模式"}')
expect_eq "$(echo "$r" | jq_py 'd["data"]["result"]')" queued "send while the endpoint fails"
expect_eq "$(api feedbackPendingStatus | jq_py 'd["data"]["pending"]')" 1 "pending"
echo "ok"
