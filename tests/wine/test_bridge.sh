#!/usr/bin/env bash
# The Windows build's bridge under Wine, driven from the Linux side over
# loopback: `ronavi.exe --no-window` against the native portal simulator; a
# first setup by POST /api/login lands in the Credential Manager (real under
# Wine) and in no file in the clear; the reset clears it; winClose ends the
# process with status 0.
set -euo pipefail
: "${RONAVI_WIN_BUILD:?}" "${RONAVI_BUILD:?}" "${RONAVI_SRC:?}"

T=$(mktemp -d "${TMPDIR:-/tmp}/ronavi-wine-bridge-XXXXXX")
SIM_PID= GUI_PID=
cleanup() {
  local p
  for p in $GUI_PID $SIM_PID; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$T"
  return 0
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -f "$T/gui.err" ] && tail -n 20 "$T/gui.err" >&2
  exit 1
}
expect_eq() { [ "$1" = "$2" ] || fail "$3: expected [$2], got [$1]"; }

UID_OK=2023123456
PW='W1ne+pw#%/密码'
"$RONAVI_BUILD/ronavi-portal-sim" --port 0 --port-file "$T/sim.port" --account "$UID_OK:$PW" >"$T/sim.log" 2>&1 &
SIM_PID=$!
for _ in $(seq 100); do
  [ -s "$T/sim.port" ] && break
  sleep 0.05
done
[ -s "$T/sim.port" ] || fail "simulator did not start"
BASE="http://127.0.0.1:$(cat "$T/sim.port")"

mkdir -p "$T/data" "$T/static"
printf '<!doctype html><title>t</title>' >"$T/static/index.html"
python3 - "$T/data/config_v2.json" "$BASE" <<'PY'
import json, sys
json.dump({"url": sys.argv[2], "server_name": "127.0.0.1", "login_retries": 1}, open(sys.argv[1], "w"))
PY
RONAVI_DATA_DIR=$(winepath -w "$T/data") RONAVI_STATIC_DIR=$(winepath -w "$T/static") \
  wine "$RONAVI_WIN_BUILD/ronavi.exe" --no-window >"$T/gui.out" 2>"$T/gui.err" &
GUI_PID=$!
for _ in $(seq 600); do
  grep -q 'token=' "$T/gui.out" 2>/dev/null && break
  kill -0 "$GUI_PID" 2>/dev/null || fail "the GUI ended early"
  sleep 0.1
done
URL=$(head -n1 "$T/gui.out" | tr -d '\r')
[[ "$URL" =~ ^http://127\.0\.0\.1:([0-9]+)/#token=([0-9a-f]{64})$ ]] || fail "URL line: [$URL]"
PORT=${BASH_REMATCH[1]} TOKEN=${BASH_REMATCH[2]}

call() {
  curl -sS --max-time 60 -X POST -H "X-Ronavi-Token: $TOKEN" -H 'Content-Type: application/json' \
    ${2:+--data "$2"} "http://127.0.0.1:$PORT/api/$1"
}
field() { python3 -c 'import json,sys; e=json.loads(sys.argv[1]); v=eval(sys.argv[2]); print(v if isinstance(v,str) else json.dumps(v, ensure_ascii=False))' "$1" "$2"; }

expect_eq "$(field "$(call probe)" 'e["data"]["configured"]')" false "configured before"
BODY=$(python3 -c 'import json,sys; print(json.dumps({"sid": sys.argv[1], "password": sys.argv[2]}))' "$UID_OK" "$PW")
R=$(call login "$BODY")
expect_eq "$(field "$R" 'e["ok"]')" true "login: $R"
expect_eq "$(field "$R" 'e["data"]["result"]')" success "login result"
expect_eq "$(field "$(call probe)" 'e["data"]["configured"]')" true "configured after"
expect_eq "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["vault_state"] if __import__("os").path.exists(sys.argv[1]) else "ok")' "$T/data/vault_state.json")" ok "credential store healthy"
if grep -rqaF -- "$PW" "$T/data" "$T/gui.out"; then fail "the password is in a file"; fi

R=$(call resetData)
expect_eq "$(field "$R" 'e["data"]["cleared"]')" true "reset: $R"
[ -f "$T/data/config_v2.json" ] && fail "the configuration survived the reset"

call winClose >/dev/null
for _ in $(seq 200); do
  kill -0 "$GUI_PID" 2>/dev/null || break
  sleep 0.05
done
set +e
wait "$GUI_PID"
rc=$?
set -e
GUI_PID=
expect_eq "$rc" 0 "exit status after winClose"
echo ok
