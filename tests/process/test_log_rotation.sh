#!/usr/bin/env bash
# Two writer processes append to one engineering log across rotations:
# every line arrives once and whole, in each writer's order, no file reaches
# the limit, and only the oldest predecessor is ever dropped.
#
# RONAVI_LOGWRITER_CMD runs another writer build (e.g. "wine .../ronavi_logwriter.exe");
# RONAVI_LOGWRITER_PAD sets the line length (longer lines: fewer writes).
set -euo pipefail
read -r -a WRITER <<<"${RONAVI_LOGWRITER_CMD:-$RONAVI_BUILD/ronavi_logwriter}"
PAD="${RONAVI_LOGWRITER_PAD:-120}"
LINE=$((PAD + 66))  # time stamp, level, component, "w=A seq=000000 ", newline
DIR="$(mktemp -d)"
trap 'rm -rf "$DIR"' EXIT
export RONAVI_DATA_DIR="$DIR/data"

# writers <lines each>: runs writers A and B together.
writers() {
  rm -f "$DIR/go"
  "${WRITER[@]}" A "$1" "$DIR/go" "$PAD" &
  local a=$!
  "${WRITER[@]}" B "$1" "$DIR/go" "$PAD" &
  local b=$!
  sleep 0.2
  touch "$DIR/go"
  wait "$a"
  wait "$b"
}

check() {  # check <lines each> <expect complete: 1|0>
  python3 - "$RONAVI_DATA_DIR" "$1" "$2" "$PAD" <<'PY'
import os, re, sys
d, n, complete, pad = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1", int(sys.argv[4])
shape = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[INFO\] ronavi\.test\.logwriter: w=([AB]) seq=(\d{6}) \.{%d}$" % pad)
names = ["ronavi.log.3", "ronavi.log.2", "ronavi.log.1", "ronavi.log"]
extra = sorted(set(os.listdir(d)) - set(names))
assert not extra, f"unexpected files {extra}"
seen = {"A": [], "B": []}
for name in names:
    p = os.path.join(d, name)
    assert os.path.exists(p), f"{name} missing"
    size = os.path.getsize(p)
    assert size < 524288, f"{name} has {size} bytes"
    data = open(p, "rb").read().decode("utf-8")
    assert data.endswith("\n"), f"{name} ends inside a line"
    for line in data.splitlines():
        m = shape.match(line)
        assert m, f"split or mixed line in {name}: {line[:80]!r}"
        seen[m.group(1)].append(int(m.group(2)))
for w, seqs in seen.items():
    assert seqs == sorted(seqs) and len(set(seqs)) == len(seqs), f"{w}: duplicated or out of order"
    if complete:
        assert seqs == list(range(n)), f"{w}: {n - len(seqs)} lines lost"
    else:
        # Only the oldest file was dropped: what is left is the newest run of lines.
        assert seqs and seqs[-1] == n - 1 and seqs == list(range(seqs[0], n)), f"{w}: a gap in the kept lines"
print(f"ok: {sum(map(len, seen.values()))} lines in 4 files")
PY
}

# About 1.86 MB from both: three rotations, nothing dropped.
n=$((1860000 / (2 * LINE)))
writers "$n"
check "$n" 1

# About 3 MB: ronavi.log.3 is dropped on the way; what stays is whole.
rm -rf "$RONAVI_DATA_DIR"
n=$((3000000 / (2 * LINE)))
writers "$n"
check "$n" 0
echo "test_log_rotation: ok"
