#!/usr/bin/env bash
# The Windows build's bridge under Wine, driven from the Linux side over
# loopback: `ronavi.exe --no-window` against the native portal simulator; a
# first setup by POST /api/login lands in the Credential Manager (real under
# Wine) and in no file in the clear; the reset clears it; winClose ends the
# process with status 0.
: "${RONAVI_BUILD:?}"
source "$(dirname "$0")/lib.sh"
fail() {
  echo "FAIL: $*" >&2
  [ -f "$T/gui.err" ] && tail -n 20 "$T/gui.err" >&2
  exit 1
}

UID_OK=2023123456
PW='W1ne+pw#%/密码'
start_sim --account "$UID_OK:$PW"

mkdir -p "$T/data" "$T/static"
printf '<!doctype html><title>t</title>' >"$T/static/index.html"
python3 - "$T/data/config_v2.json" "$BASE" <<'PY'
import json, sys
json.dump({"url": sys.argv[2], "server_name": "127.0.0.1", "login_retries": 1}, open(sys.argv[1], "w"))
PY
RONAVI_DATA_DIR=$(winepath -w "$T/data") RONAVI_STATIC_DIR=$(winepath -w "$T/static") start_gui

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
expect_gui_exit 0 "exit status after winClose"
echo ok
