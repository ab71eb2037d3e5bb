#!/usr/bin/env bash
# Damaged files in the data directory, through the executable: every file
# in turn truncated, garbage, of the wrong JSON type, huge (50 MB), with
# invalid UTF-8, and a folder in its place. Each time `--ensure` must end
# normally (status 0, no crash record, no sanitizer report), leave the
# user's settings file as it was, and write its closing line.
source "$(dirname "$0")/lib.sh"
on_private_bus "$@"

UID_OK=202312345678
PW='corrupt-pw'
start_sim --account "$UID_OK:$PW"
store_password "$UID_OK" "$PW"

D1=2026-12-21
D2=2026-12-22

# The template: the state a working set-up leaves after a settled day, plus
# the files the window writes (the settings backup, the vault state) and a
# crash record of an earlier run.
new_data_dir template
write_config uid="\"$UID_OK\"" url="\"$BASE\"" trigger_time='"07:00"' operator='"校园用户"'
cp "$RONAVI_DATA_DIR/config_v2.json" "$RONAVI_DATA_DIR/config_v2.backup.json"
printf '{"vault_state": "ok"}' >"$RONAVI_DATA_DIR/vault_state.json"
ensure_at "$D1 07:20:00"
expect_eq "$(last_run_line)" "ensure: trigger=calendar outcome=settled tries=1" "template run"
printf '{"ts": "06:55:00", "level": "note", "text": "早"}\n' >"$RONAVI_DATA_DIR/logs/$D2.jsonl"
mkdir -p "$RONAVI_DATA_DIR/crashes"
printf '{"proc": "ensure", "trace": "old"}' >"$RONAVI_DATA_DIR/crashes/crash-20261220-072000-1-001.json"
sim state '{"session": null}' >/dev/null
TEMPLATE="$RONAVI_DATA_DIR"
FILES=(config_v2.json config_v2.backup.json ensure_state.json heartbeat.json vault_backup.json vault_state.json
  ronavi.log "logs/$D1.jsonl" "logs/$D2.jsonl" crashes/crash-20261220-072000-1-001.json)
for f in "${FILES[@]}"; do
  [ -e "$TEMPLATE/$f" ] || fail "the template has no $f"
done
# A subset while debugging, e.g. CORRUPT_ONLY="ronavi.log".
if [ -n "${CORRUPT_ONLY:-}" ]; then read -r -a FILES <<<"${CORRUPT_ONLY//logs\//logs/}"; fi

# The newest closing line of the run (the log may hold damaged bytes).
closing_line() {
  grep -ao 'ensure: trigger=.*' "$RONAVI_DATA_DIR/ronavi.log" 2>/dev/null | tail -n1 || true
}

# corrupt FILE KIND: damages one file of $RONAVI_DATA_DIR.
corrupt() {
  python3 - "$RONAVI_DATA_DIR/$1" "$2" <<'PY'
import os, random, shutil, sys
path, kind = sys.argv[1], sys.argv[2]
data = open(path, "rb").read()
if kind == "truncated":
    out = data[: len(data) // 2]
elif kind == "garbage":
    out = random.Random(len(data)).randbytes(4096)
elif kind == "wrong_type":
    out = b'["not", "an", "object", 42]\n' if path.endswith(".json") else b"42\n[]\n\"text\"\n"
elif kind == "huge":
    # The content as it was, then 50 MB of white space: still valid JSON.
    out = data + b" " * (50 << 20) + b"\n"
elif kind == "bad_utf8":
    out = data.replace(b'"', b'"\xff\xfe\xc0\x80', 1) if b'"' in data else b"\xff\xfe" + data
elif kind == "folder":
    os.remove(path)
    os.makedirs(os.path.join(path, "inside"))
    sys.exit(0)
open(path, "wb").write(out)
PY
}

checked=0
problems=0
# One line per failed check; the whole matrix runs before the verdict.
problem() {
  echo "FAIL: $*" >&2
  problems=$((problems + 1))
}
for f in "${FILES[@]}"; do
  for kind in truncated garbage wrong_type huge bad_utf8 folder; do
    name="$(echo "$f" | tr '/.' '__')-$kind"
    rm -rf "${T:?}/$name"
    cp -a "$TEMPLATE" "$T/$name"
    export RONAVI_DATA_DIR="$T/$name"
    corrupt "$f" "$kind"
    sim state '{"session": null}' >/dev/null
    settings_before=$(sha256sum "$RONAVI_DATA_DIR/config_v2.json" 2>/dev/null || echo folder)
    crashes_before=$(ls "$RONAVI_DATA_DIR/crashes" 2>/dev/null | wc -l || true)
    ensure_at "$D2 07:20:00"
    what="$f $kind"
    [ "$RC" -eq 0 ] || problem "$what: exit status $RC: $(echo "$OUT" | tail -n 5)"
    if echo "$OUT" | grep -qE 'ERROR: AddressSanitizer|runtime error:|LeakSanitizer'; then
      problem "$what: sanitizer report: $(echo "$OUT" | grep -m3 -E 'ERROR|runtime error')"
    fi
    crashes_after=$(ls "$RONAVI_DATA_DIR/crashes" 2>/dev/null | wc -l || true)
    [ "$crashes_after" -le "$crashes_before" ] || problem "$what: a crash record was written"
    [ "$(sha256sum "$RONAVI_DATA_DIR/config_v2.json" 2>/dev/null || echo folder)" = "$settings_before" ] ||
      problem "$what: the settings file was changed"
    if [ "$f" != ronavi.log ] || [ "$kind" != folder ]; then
      line=$(closing_line)
      case "$line" in
        "ensure: trigger=calendar outcome=settled tries=1") ;;
        "ensure: trigger=calendar outcome=no_creds tries=0")
          # Only settings that cannot be read leave the run without an account.
          [ "$f" = config_v2.json ] || problem "$what: no account although the settings are intact"
          grep -aq 'config 读取失败' "$RONAVI_DATA_DIR/ronavi.log" || problem "$what: the damaged settings are not logged"
          ;;
        *) problem "$what: closing line [$line]" ;;
      esac
    fi
    if [ "$f" = config_v2.json ] && [ "$kind" = huge ]; then
      [ "$(closing_line)" = "ensure: trigger=calendar outcome=settled tries=1" ] || problem "$what: settings not kept"
    fi
    if [ "$f" = ensure_state.json ] && [ "$kind" != huge ]; then
      grep -aq 'ensure: 读状态失败' "$RONAVI_DATA_DIR/ronavi.log" || problem "$what: the damaged run state is not logged"
    fi
    if [ "$(closing_line)" = "ensure: trigger=calendar outcome=settled tries=1" ] &&
      [ -f "$RONAVI_DATA_DIR/logs/$D2.jsonl" ]; then
      # Today's entries are whole lines, whatever the file held before.
      if ! python3 - "$RONAVI_DATA_DIR/logs/$D2.jsonl" "$what" <<'PY'
import json, sys
texts = []
for raw in open(sys.argv[1], "rb").read().split(b"\n"):
    try:
        e = json.loads(raw)
        texts.append(e["level"] + " " + e["text"])
    except Exception:
        pass
for want in ("ok 网络可达", "ok 已登录 · 2023…5678"):
    if want not in texts:
        sys.exit(f"   the day log lost the entry [{want}]")
PY
      then
        problem "$what: day log"
      fi
    fi
    checked=$((checked + 1))
    rm -rf "${T:?}/$name"
  done
done
[ "$problems" -eq 0 ] || fail "$problems problems in $checked damaged data directories"
echo "ok ($checked damaged data directories)"
