#!/usr/bin/env bash
# Builds a release from scratch and writes into OUTDIR exactly:
#   ronavi-setup-<version>.exe   Windows installer (mingw-w64 + NSIS)
#   ronavi_<version>_amd64.deb   Debian package (CPack)
#   version.json                 the update site's manifest for the installer
# Usage: bash scripts/release.sh OUTDIR
# The build trees live in a temporary folder and are removed afterwards.
# The manifest's notes come from packaging/release-notes.txt, its
# min_version from packaging/min-version.txt; RONAVI_DL_BASE, when set,
# becomes its dl_base.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${JOBS:-6}"
[ $# -eq 1 ] || { echo "usage: bash scripts/release.sh OUTDIR" >&2; exit 2; }
OUT="$1"

version="$(sed -n 's/^project(ronavi VERSION \([0-9][0-9.]*\) .*/\1/p' "$ROOT/CMakeLists.txt")"
coded="$(sed -n 's/.*VERSION = "\([^"]*\)".*/\1/p' "$ROOT/src/core/version.h")"
if [ -z "$version" ] || [ "$version" != "$coded" ]; then
  echo "release: project version [$version] and the program's version [$coded] differ" >&2
  exit 1
fi
if git -C "$ROOT" rev-parse --git-dir >/dev/null 2>&1 && [ -n "$(git -C "$ROOT" status --porcelain)" ]; then
  echo "release: warning: the work tree has uncommitted changes; they are built as they are" >&2
fi

WORK="$(mktemp -d "${TMPDIR:-/tmp}/ronavi-release-XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

echo "release: Linux build and package ($version)"
cmake -S "$ROOT" -B "$WORK/linux" -DCMAKE_BUILD_TYPE=Release -DRONAVI_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr >"$WORK/linux-configure.log"
cmake --build "$WORK/linux" -j"$JOBS" >"$WORK/linux-build.log" || { tail -40 "$WORK/linux-build.log" >&2; exit 1; }
(cd "$WORK/linux" && cpack -G DEB >"$WORK/cpack.log") || { cat "$WORK/cpack.log" >&2; exit 1; }
deb="$WORK/linux/ronavi_${version}_amd64.deb"
[ -f "$deb" ] || { echo "release: cpack made no $(basename "$deb")" >&2; exit 1; }

echo "release: Windows build and installer ($version)"
cmake -S "$ROOT" -B "$WORK/win" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DRONAVI_TESTS=OFF >"$WORK/win-configure.log"
cmake --build "$WORK/win" -j"$JOBS" --target installer >"$WORK/win-build.log" || { tail -40 "$WORK/win-build.log" >&2; exit 1; }
setup="$WORK/win/ronavi-setup-${version}.exe"
[ -f "$setup" ] || { echo "release: no $(basename "$setup")" >&2; exit 1; }

mkdir -p "$OUT"
rm -f "$OUT/ronavi-setup-${version}.exe" "$OUT/ronavi_${version}_amd64.deb" "$OUT/version.json"
cp "$setup" "$deb" "$OUT/"
python3 - "$OUT/ronavi-setup-${version}.exe" "$version" "$ROOT/packaging/min-version.txt" \
  "$ROOT/packaging/release-notes.txt" "${RONAVI_DL_BASE:-}" >"$OUT/version.json.tmp" <<'PY'
import hashlib, json, math, os, sys
setup, version, min_file, notes_file, dl_base = sys.argv[1:6]
h = hashlib.sha256()
with open(setup, "rb") as f:
    for block in iter(lambda: f.read(65536), b""):
        h.update(block)
manifest = {
    "latest": version,
    "min_version": open(min_file, encoding="utf-8").read().strip(),
    # Whole megabytes for display; never 0 for a real file.
    "size_mb": max(1, math.ceil(os.path.getsize(setup) / (1024 * 1024))),
    "sha256": h.hexdigest(),
    "notes": open(notes_file, encoding="utf-8").read().strip(),
}
def ver(t):
    return tuple(int(x) for x in t.split("."))
if ver(manifest["min_version"]) > ver(version):
    sys.exit(f"release: min_version {manifest['min_version']} is above {version}")
if dl_base:
    manifest["dl_base"] = dl_base.rstrip("/")
print(json.dumps(manifest, ensure_ascii=False, indent=2))
PY
mv "$OUT/version.json.tmp" "$OUT/version.json"

# The manifest must name the installer it sits beside.
want="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["sha256"])' "$OUT/version.json")"
(cd "$OUT" && echo "$want  ronavi-setup-${version}.exe" | sha256sum -c --quiet -) || { echo "release: manifest digest mismatch" >&2; exit 1; }
ls -l "$OUT/ronavi-setup-${version}.exe" "$OUT/ronavi_${version}_amd64.deb" "$OUT/version.json"
echo "release: done"
