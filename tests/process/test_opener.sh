#!/usr/bin/env bash
# openSelfService / openBoard through the executable with a stand-in
# xdg-open first on PATH: the answer follows the opener's exit status (an
# opener that fails gives the page's error), and an opener still running
# after a few seconds has handed the address over.
source "$(dirname "$0")/lib.sh"
# A private session keeps this GUI's single-instance lock apart from others.
on_private_bus "$@"

mkdir -p "$T/bin"
cat >"$T/bin/xdg-open" <<'SH'
#!/bin/sh
printf '%s\n' "$1" >>"$OPENER_LOG"
case "$(cat "$OPENER_MODE")" in
  fail) exit 3 ;;
  linger) # until the test's folder goes
    for _ in $(seq 600); do [ -e "$OPENER_MODE" ] || exit 0; sleep 0.1; done ;;
esac
exit 0
SH
chmod +x "$T/bin/xdg-open"
export PATH="$T/bin:$PATH" OPENER_LOG="$T/opened" OPENER_MODE="$T/mode"
export RONAVI_STATIC_DIR="$T/static"
mkdir -p "$RONAVI_STATIC_DIR"
printf '<!doctype html><title>t</title>' >"$RONAVI_STATIC_DIR/index.html"
new_data_dir gui
start_gui

api() {
  curl -sS -X POST -H "X-Ronavi-Token: $TOKEN" -H 'Content-Type: application/json' --data '{}' "$U/api/$1"
}
# expect_answer METHOD MODE WANT: the envelope's ok and message as "ok|message".
expect_answer() {
  echo "$2" >"$T/mode"
  : >"$T/opened"
  local got
  got=$(api "$1" | python3 -c 'import json,sys; e=json.load(sys.stdin); print(str(e["ok"]).lower() + "|" + e.get("message", ""))')
  expect_eq "$got" "$3" "$1 with an opener that does '$2'"
  grep -q '^https\?://' "$T/opened" || fail "$1: the opener got no address: $(cat "$T/opened")"
}

for m in openSelfService openBoard; do
  expect_answer "$m" fail "false|浏览器没能打开,再试一次"
  expect_answer "$m" ok "true|"
done
grep -q 'api.openBoard: 浏览器没能打开' "$RONAVI_DATA_DIR/ronavi.log" || fail "no log line for the failed opener"
echo "ok: a failing opener gives the error, a successful one success"

start=$(date +%s)
expect_answer openBoard linger "true|"
took=$(($(date +%s) - start))
[ "$took" -le 10 ] || fail "the answer waited for the lingering opener (${took} s)"
echo "ok: an opener still running after the wait counts as opened (${took} s)"
