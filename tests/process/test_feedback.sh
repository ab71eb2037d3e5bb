#!/usr/bin/env bash
# Feedback through the executable: an item queued while the endpoint is
# down is delivered exactly once by the next `ronavi --ensure`, and two runs
# started together deliver a queued item once.
source "$(dirname "$0")/lib.sh"
: "${RONAVI_FEEDBACK_SIM:?}" "${RONAVI_BUILD:?}"
SUBMIT="$RONAVI_BUILD/ronavi_fb_submit"

FB_PID=
stop_fb() { stop_pids "$FB_PID"; FB_PID=; }
trap 'stop_fb; cleanup' EXIT
start_fb() {
  start_server fb "$RONAVI_FEEDBACK_SIM" "$@"
  FB_PID=$SERVER_PID FB=$SERVER_URL
}
fb() { curl -fsS "$FB/__sim/$1"; }
count_posts() { fb posts | python3 -c 'import json,sys; print(sum(1 for p in json.load(sys.stdin) if p["client_id"] == sys.argv[1]))' "$1"; }
queue_ids() { ls "$RONAVI_DATA_DIR/feedback_queue" 2>/dev/null | grep '\.json$' | sed 's/\.json$//' || true; }

start_sim
UID_CFG=202312345678
# An hour ahead: every queued item is due for these runs.
LATER=$(date -d '+1 hour' '+%Y-%m-%d %H:%M:%S')

echo "-- queued while the endpoint is down, delivered once by the next run"
new_data_dir down
write_config uid="\"$UID_CFG\"" url="\"$BASE\""
# Nothing listens on the site's port yet.
export RONAVI_SITE_URL="http://127.0.0.1:9"
out=$("$SUBMIT" problem "早上没登上")
echo "$out" | grep -q '"result": "queued"' || fail "not queued: $out"
echo "$out" | grep -q '"code": "E_NET_OFFLINE"' || fail "wrong code: $out"
ID=$(queue_ids)
[ -n "$ID" ] || fail "no queue file"
grep -q 'feedback: 入队(E_NET_OFFLINE)' "$RONAVI_DATA_DIR/ronavi.log" || fail "no queue log line"
start_fb --mode accept
export RONAVI_SITE_URL="$FB"
ensure_at "$LATER"
expect_eq "$RC" 0 "ensure status"
expect_eq "$(queue_ids)" "" "queue after delivery"
expect_eq "$(count_posts "$ID")" 1 "posts of the item"
fb received | python3 -c '
import json, sys
items = json.load(sys.stdin)
assert len(items) == 1, items
it = items[0]
assert it["client_id"] == sys.argv[1]
assert it["sender_uid"] == sys.argv[2], "sender_uid carries the account"
assert it["what"] == "早上没登上"
assert list(it)[:10] == ["v", "client_id", "sender_uid", "app", "app_ver", "kind", "what", "contact", "when", "update_ctx"]
rest = dict(it)
rest.pop("sender_uid")
assert sys.argv[2] not in json.dumps(rest, ensure_ascii=False), "the bundle shows the account unmasked"
' "$ID" "$UID_CFG" || fail "delivered item"
ensure_at "$LATER"
expect_eq "$(count_posts "$ID")" 1 "nothing sent again"

echo "-- two runs started together deliver a queued item once"
new_data_dir twice
write_config uid="\"$UID_CFG\"" url="\"$BASE\""
curl -fsS -X POST -H 'Content-Type: application/json' --data '{"mode": "server_error", "status": 503}' "$FB/__sim/state" >/dev/null
out=$("$SUBMIT" suggestion "想要深色模式")
echo "$out" | grep -q '"code": "SINK_DOWN"' || fail "not queued as SINK_DOWN: $out"
ID2=$(queue_ids)
# A slow endpoint makes the two attempts overlap.
curl -fsS -X POST -H 'Content-Type: application/json' --data '{"mode": "accept", "delay_ms": 1500}' "$FB/__sim/state" >/dev/null
before=$(count_posts "$ID2")
ensure_at "$LATER" &
P1=$!
ensure_at "$LATER" &
P2=$!
wait $P1 $P2
expect_eq "$(queue_ids)" "" "queue after two runs"
expect_eq "$(( $(count_posts "$ID2") - before ))" 1 "posts of the item from two runs"
echo "ok"
