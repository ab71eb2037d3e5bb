#!/usr/bin/env bash
# The simulator program: options, port file, GBK pages, admin endpoint, and
# no password in anything it prints.
set -euo pipefail
DIR="$(mktemp -d)"
SIM_PID=
cleanup() {
  if [ -n "$SIM_PID" ]; then kill "$SIM_PID" 2>/dev/null || true; wait "$SIM_PID" 2>/dev/null || true; fi
  rm -rf "$DIR"
}
trap cleanup EXIT

"$RONAVI_SIM" --port 0 --port-file "$DIR/port" --account '2020123456@dx:s3cr:et' --session 2019000001 \
  >"$DIR/out" 2>"$DIR/err" &
SIM_PID=$!
for _ in $(seq 50); do [ -s "$DIR/port" ] && break; sleep 0.1; done
PORT="$(cat "$DIR/port")"
BASE="http://127.0.0.1:$PORT"
fail() { echo "FAIL: $*" >&2; exit 1; }

# A foreign session is online: the logged-in page, in GBK.
curl -fsS "$BASE/" | iconv -f GBK -t UTF-8 | grep -q '<title>注销页</title>' || fail "logged-in page"
curl -fsS "$BASE/drcom/chkstatus?callback=dr1003" | grep -q '"uid": "2019000001"' || fail "chkstatus"

# Log out, then log in with the account given on the command line (":" in the password).
curl -fsS "$BASE/drcom/logout?callback=dr1004" >/dev/null
curl -fsS "$BASE/" | iconv -f GBK -t UTF-8 | grep -q '<title>上网登录页</title>' || fail "login page after logout"
curl -fsS "$BASE/drcom/login?callback=dr1003&DDDDD=2020123456@dx&upass=s3cr%3Aet" | grep -q '^dr1003({"result": 1' \
  || fail "login"

# Run-time control and the request log.
curl -fsS -X POST --data '{"login_answer": "wrong_password"}' "$BASE/__sim/state" >/dev/null
curl -fsS "$BASE/drcom/login?callback=dr1003&DDDDD=x&upass=y" | grep -q 'userid error2' || fail "admin answer"
curl -fsS "$BASE/__sim/requests" | grep -q '"upass",' || fail "request log"
code="$(curl -s -o /dev/null -w '%{http_code}' -X POST --data '{"faults": {"/": {"kind": "status", "status": 500}}}' "$BASE/__sim/state")"
[ "$code" = 200 ] || fail "fault change answered $code"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$BASE/")" = 500 ] || fail "status fault"

kill "$SIM_PID"
wait "$SIM_PID" || true
SIM_PID=
grep -q "listening on $BASE" "$DIR/out" || fail "start line"
! grep -rq 's3cr' "$DIR" || fail "password written out"
echo ok
