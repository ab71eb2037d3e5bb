#!/usr/bin/env bash
# Builds a signed release from scratch and writes into OUTDIR exactly:
#   ronavi-setup-<version>.exe   Windows installer (mingw-w64 + NSIS)
#   ronavi_<version>_amd64.deb   Debian package (CPack)
#   version.json                 the update site's manifest, with signatures
# Usage: RONAVI_SIGNING_KEY=<PEM EC P-256 private key> bash scripts/release.sh OUTDIR
# Both programs carry the key's public half (RONAVI_UPDATE_PUBKEY_FILE);
# each package is signed with the key (openssl) over
#   "ronavi-update\n<version>\n<file name>\n<sha256 hex>\n"
# and the signature checked again before the manifest is written. The
# build trees live in a temporary folder and are removed afterwards.
# The manifest's notes come from packaging/release-notes.txt, its
# min_version from packaging/min-version.txt; RONAVI_DL_BASE, when set,
# becomes its dl_base.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${JOBS:-6}"
[ $# -eq 1 ] || { echo "usage: RONAVI_SIGNING_KEY=<private key PEM> bash scripts/release.sh OUTDIR" >&2; exit 2; }
OUT="$1"
KEY="${RONAVI_SIGNING_KEY:-}"
if [ -z "$KEY" ]; then
  echo "release: set RONAVI_SIGNING_KEY to the release signing key (PEM EC P-256 private key); nothing built" >&2
  exit 2
fi
[ -f "$KEY" ] || { echo "release: RONAVI_SIGNING_KEY $KEY is no file" >&2; exit 2; }
case "$(cd "$(dirname "$KEY")" && pwd)/" in
  "$ROOT"/*) echo "release: the signing key lies inside the source tree ($KEY); keep it outside" >&2; exit 2 ;;
esac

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

PUB="$WORK/update.pub.pem"
if ! openssl pkey -in "$KEY" -pubout -out "$PUB" 2>/dev/null ||
  ! openssl pkey -pubin -in "$PUB" -noout -text 2>/dev/null | grep -q 'prime256v1'; then
  echo "release: RONAVI_SIGNING_KEY $KEY is no EC P-256 private key" >&2
  exit 2
fi
# sign FILE NAME: the base64 DER signature of the file's signed text.
sign() {
  local sha text
  sha="$(sha256sum "$1" | cut -d' ' -f1)"
  printf 'ronavi-update\n%s\n%s\n%s\n' "$version" "$2" "$sha" >"$WORK/signed.txt"
  openssl dgst -sha256 -sign "$KEY" -out "$WORK/signed.sig" "$WORK/signed.txt"
  openssl dgst -sha256 -verify "$PUB" -signature "$WORK/signed.sig" "$WORK/signed.txt" >/dev/null ||
    { echo "release: the signature of $2 does not verify" >&2; exit 1; }
  base64 -w0 "$WORK/signed.sig"
}

echo "release: Linux build and package ($version)"
cmake -S "$ROOT" -B "$WORK/linux" -DCMAKE_BUILD_TYPE=Release -DRONAVI_TESTS=OFF \
  -DRONAVI_UPDATE_PUBKEY_FILE="$PUB" -DCMAKE_INSTALL_PREFIX=/usr >"$WORK/linux-configure.log"
cmake --build "$WORK/linux" -j"$JOBS" >"$WORK/linux-build.log" || { tail -40 "$WORK/linux-build.log" >&2; exit 1; }
(cd "$WORK/linux" && cpack -G DEB >"$WORK/cpack.log") || { cat "$WORK/cpack.log" >&2; exit 1; }
deb="$WORK/linux/ronavi_${version}_amd64.deb"
[ -f "$deb" ] || { echo "release: cpack made no $(basename "$deb")" >&2; exit 1; }

echo "release: Windows build and installer ($version)"
cmake -S "$ROOT" -B "$WORK/win" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DRONAVI_TESTS=OFF -DRONAVI_UPDATE_PUBKEY_FILE="$PUB" >"$WORK/win-configure.log"
cmake --build "$WORK/win" -j"$JOBS" --target installer >"$WORK/win-build.log" || { tail -40 "$WORK/win-build.log" >&2; exit 1; }
setup="$WORK/win/ronavi-setup-${version}.exe"
[ -f "$setup" ] || { echo "release: no $(basename "$setup")" >&2; exit 1; }

mkdir -p "$OUT"
rm -f "$OUT/ronavi-setup-${version}.exe" "$OUT/ronavi_${version}_amd64.deb" "$OUT/version.json"
cp "$setup" "$deb" "$OUT/"
setup_sig="$(sign "$OUT/ronavi-setup-${version}.exe" "ronavi-setup-${version}.exe")"
deb_sig="$(sign "$OUT/ronavi_${version}_amd64.deb" "ronavi_${version}_amd64.deb")"
python3 - "$OUT/ronavi-setup-${version}.exe" "$OUT/ronavi_${version}_amd64.deb" "$version" \
  "$ROOT/packaging/min-version.txt" "$ROOT/packaging/release-notes.txt" "${RONAVI_DL_BASE:-}" \
  "$setup_sig" "$deb_sig" >"$OUT/version.json.tmp" <<'PY'
import hashlib, json, math, os, sys
setup, deb, version, min_file, notes_file, dl_base, setup_sig, deb_sig = sys.argv[1:9]
def sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(65536), b""):
            h.update(block)
    return h.hexdigest()
def mb(path):
    # Whole megabytes for display; never 0 for a real file.
    return max(1, math.ceil(os.path.getsize(path) / (1024 * 1024)))
manifest = {
    "latest": version,
    "min_version": open(min_file, encoding="utf-8").read().strip(),
    "size_mb": mb(setup),
    "sha256": sha(setup),
    "sig": setup_sig,
    "deb_sha256": sha(deb),
    "deb_sig": deb_sig,
    "deb_size_mb": mb(deb),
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

# The manifest must name the packages it sits beside.
want="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["sha256"])' "$OUT/version.json")"
want_deb="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["deb_sha256"])' "$OUT/version.json")"
(cd "$OUT" && printf '%s  %s\n%s  %s\n' "$want" "ronavi-setup-${version}.exe" "$want_deb" "ronavi_${version}_amd64.deb" |
  sha256sum -c --quiet -) || { echo "release: manifest digest mismatch" >&2; exit 1; }
ls -l "$OUT/ronavi-setup-${version}.exe" "$OUT/ronavi_${version}_amd64.deb" "$OUT/version.json"
echo "release: done"
