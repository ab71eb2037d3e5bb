#!/usr/bin/env bash
# Release files and the Debian package, end to end:
# 1. scripts/release.sh builds a release into a temporary folder, signed
#    with a key made for this run: exactly the three files, version.json's
#    digests match both packages and its signatures verify with the key.
# 2. The package: its layout, stripped executables, declared libraries,
#    the desktop entry.
# 3. apt installs it, then `ronavi --version` and a keep-online run of the
#    installed program against the packaged simulator (password in a Secret
#    Service on a private bus) settle a day; apt removes it and nothing of
#    it is left. This happens on this machine, or with RONAVI_DEB_CHROOT=1
#    in a fresh Debian 12 chroot made by debootstrap (about six minutes
#    more, so not the CI default).
set -euo pipefail
ROOT="${RONAVI_SRC:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
W="$(mktemp -d "${TMPDIR:-/tmp}/ronavi-deb-XXXXXX")"
CH=""
cleanup() {
  if [ -n "$CH" ]; then
    umount -R "$CH/dev" 2>/dev/null || true
    umount "$CH/proc" 2>/dev/null || true
  fi
  rm -rf "$W"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
ok() { echo "ok: $*"; }

version="$(sed -n 's/^project(ronavi VERSION \([0-9.]*\) .*/\1/p' "$ROOT/CMakeLists.txt")"
SETUP="ronavi-setup-$version.exe"
DEBNAME="ronavi_${version}_amd64.deb"

echo "-- release files"
# RONAVI_RELEASE_DIR: check a release made before instead of making one.
if [ -n "${RONAVI_RELEASE_DIR:-}" ]; then
  cp -r "$RONAVI_RELEASE_DIR" "$W/rel"
  : "${RONAVI_SIGNING_KEY:?the key the release was signed with}"
else
  [ -z "$(RONAVI_SIGNING_KEY= bash "$ROOT/scripts/release.sh" "$W/unsigned" 2>&1 | grep -v RONAVI_SIGNING_KEY)" ] ||
    fail "release.sh without a key says more than one line"
  [ ! -e "$W/unsigned" ] || fail "release.sh without a key wrote something"
  # A key of this run only, outside the source tree.
  openssl ecparam -name prime256v1 -genkey -noout -out "$W/signing.pem"
  export RONAVI_SIGNING_KEY="$W/signing.pem"
  bash "$ROOT/scripts/release.sh" "$W/rel"
fi
openssl pkey -in "$RONAVI_SIGNING_KEY" -pubout -out "$W/signing.pub.pem"
[ "$(cd "$W/rel" && ls -A | LC_ALL=C sort | tr '\n' ' ')" = "$SETUP $DEBNAME version.json " ] ||
  fail "release folder holds: $(ls -A "$W/rel" | tr '\n' ' ')"
ok "exactly $SETUP, $DEBNAME, version.json"
python3 - "$W/rel" "$version" "$ROOT/packaging" <<'PY' || fail "manifest"
import json, math, os, sys
rel, version, pkg = sys.argv[1:4]
m = json.load(open(os.path.join(rel, "version.json"), encoding="utf-8"))
size = os.path.getsize(os.path.join(rel, f"ronavi-setup-{version}.exe"))
assert list(m) == ["latest", "min_version", "size_mb", "sha256", "sig", "deb_sha256", "deb_sig", "deb_size_mb", "notes"], list(m)
assert m["latest"] == version, m["latest"]
assert m["min_version"] == open(os.path.join(pkg, "min-version.txt")).read().strip()
assert isinstance(m["size_mb"], int) and m["size_mb"] == max(1, math.ceil(size / 2**20)), m["size_mb"]
assert m["notes"] == open(os.path.join(pkg, "release-notes.txt"), encoding="utf-8").read().strip()
PY
(cd "$W/rel" && printf '%s  %s\n' "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["sha256"])' version.json)" "$SETUP" |
  sha256sum -c --quiet -) || fail "the manifest's sha256 does not match $SETUP"
ok "version.json verifies against $SETUP"
for pair in "sig:sha256:$SETUP" "deb_sig:deb_sha256:$DEBNAME"; do
  IFS=: read -r sig_key sha_key file <<<"$pair"
  python3 -c 'import base64,json,sys; m=json.load(open(sys.argv[1])); open(sys.argv[2],"wb").write(base64.b64decode(m[sys.argv[3]])); print(m[sys.argv[4]])' \
    "$W/rel/version.json" "$W/$sig_key.der" "$sig_key" "$sha_key" >"$W/$sha_key.txt"
  [ "$(cat "$W/$sha_key.txt")" = "$(sha256sum "$W/rel/$file" | cut -d' ' -f1)" ] || fail "$sha_key does not match $file"
  printf 'ronavi-update\n%s\n%s\n%s\n' "$version" "$file" "$(cat "$W/$sha_key.txt")" >"$W/signed.txt"
  openssl dgst -sha256 -verify "$W/signing.pub.pem" -signature "$W/$sig_key.der" "$W/signed.txt" >/dev/null ||
    fail "$sig_key does not verify for $file"
done
ok "sig and deb_sig verify with the signing key"

echo "-- package contents"
DEB="$W/rel/$DEBNAME"
deps="$(dpkg-deb -f "$DEB" Depends)"
for lib in libc6 libcurl4 libsystemd0 libnettle8 libstdc++6; do
  case ", $deps," in *", $lib "* | *", $lib,"*) ;; *) fail "Depends lacks $lib: $deps" ;; esac
done
ok "Depends from the linked libraries: $deps"
dpkg-deb -x "$DEB" "$W/x"
for f in usr/lib/ronavi/ronavi usr/lib/ronavi/ronavi-portal-sim; do
  file -L "$W/x/$f" | grep -q ', stripped' || fail "$f is not stripped: $(file "$W/x/$f")"
done
[ "$(readlink "$W/x/usr/bin/ronavi")" = "../lib/ronavi/ronavi" ] || fail "/usr/bin/ronavi link"
for f in usr/lib/ronavi/ronavi-icon-256.png usr/share/icons/hicolor/scalable/apps/ronavi.svg \
  usr/share/icons/hicolor/256x256/apps/ronavi.png usr/share/applications/ronavi.desktop; do
  [ -f "$W/x/$f" ] || fail "no /$f in the package"
done
if [ -f "$ROOT/src/app/static/index.html" ] || [ -f "$ROOT/app/static/index.html" ]; then
  [ -f "$W/x/usr/lib/ronavi/app/static/index.html" ] || fail "the page is not beside the executable"
fi
grep -qx 'Exec="/usr/bin/ronavi" %u' "$W/x/usr/share/applications/ronavi.desktop" || fail "desktop entry Exec"
grep -qx 'MimeType=x-scheme-handler/ronavi;' "$W/x/usr/share/applications/ronavi.desktop" || fail "desktop entry MimeType"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$W/x/usr/share/applications/ronavi.desktop" || fail "desktop entry invalid"
fi
ok "layout, stripped executables, desktop entry and icons"
# Everything the package puts down (directories aside), for the leftover check.
dpkg-deb -c "$DEB" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' >"$W/files"

echo "-- apt install, run, remove"
RUN=()
if [ "${RONAVI_DEB_CHROOT:-0}" = 1 ]; then
  mirror="$(sed -n 's/^URIs: *\(http[^ ]*\/debian\)$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1)"
  [ -n "$mirror" ] || mirror="$(awk '$1 == "deb" && $2 ~ /\/debian\/?$/ { print $2; exit }' /etc/apt/sources.list 2>/dev/null)"
  mirror="${mirror:-http://deb.debian.org/debian}"
  CH="$W/chroot"
  echo "making a Debian 12 chroot from $mirror"
  timeout "${RONAVI_DEB_CHROOT_TIMEOUT:-900}" debootstrap --variant=minbase bookworm "$CH" "$mirror" >"$W/debootstrap.log" 2>&1 ||
    { tail -20 "$W/debootstrap.log" >&2; fail "debootstrap"; }
  cp /etc/resolv.conf "$CH/etc/resolv.conf"
  mount -t proc proc "$CH/proc"
  mount --rbind /dev "$CH/dev"
  RUN=(chroot "$CH" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive)
  ROOTFS="$CH"
  "${RUN[@]}" apt-get update -q >/dev/null
  EXTRA=(gnome-keyring dbus libsecret-tools)
else
  ROOTFS=""
  EXTRA=()
fi
mkdir -p "$ROOTFS/tmp/ronavi-deb"
cp "$DEB" "$ROOT/tests/linux/run_on_private_bus.sh" "$ROOTFS/tmp/ronavi-deb/"
"${RUN[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  "/tmp/ronavi-deb/$DEBNAME" "${EXTRA[@]}" >"$W/apt-install.log" 2>&1 || { tail -30 "$W/apt-install.log" >&2; fail "apt install"; }
ok "apt install ./$DEBNAME"
[ "$("${RUN[@]}" sh -c 'command -v ronavi')" = /usr/bin/ronavi ] || fail "ronavi not on PATH"
got="$("${RUN[@]}" ronavi --version | head -n1)"
[ "$got" = "ronavi $version" ] || fail "ronavi --version: $got"
ok "ronavi --version: $got"

# A keep-online run of the installed program, all in a throw-away HOME.
out="$("${RUN[@]}" bash /tmp/ronavi-deb/run_on_private_bus.sh bash -c '
  set -eu
  d="$RONAVI_BUS_ROOT/data-ronavi"; mkdir -p "$d"
  ronavi-portal-sim --port 0 --port-file "$d/port" --account "202312345678:pw+中文" >/dev/null 2>&1 &
  sim=$!
  for _ in $(seq 100); do [ -s "$d/port" ] && break; sleep 0.05; done
  printf "%s" "pw+中文" | secret-tool store --label="Ronavi 202312345678" target 202312345678@Ronavi
  printf "{\"uid\": \"202312345678\", \"url\": \"http://127.0.0.1:%s\", \"login_retries\": 1, \"retry_seconds\": 5}" "$(cat "$d/port")" >"$d/config_v2.json"
  RONAVI_DATA_DIR="$d" ronavi --ensure --trigger calendar </dev/null >/dev/null 2>&1 || echo "exit=$?"
  grep -o "ensure: trigger=.*" "$d/ronavi.log" | tail -n1
  grep -c "已登录 · 2023…5678" "$d"/logs/*.jsonl
  kill $sim
' 2>&1)"
[ "$out" = "ensure: trigger=calendar outcome=settled tries=1
1" ] || fail "keep-online run of the installed program: $out"
ok "the installed ronavi --ensure settles a day against the packaged simulator"

"${RUN[@]}" env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q ronavi >"$W/apt-remove.log" 2>&1 || { cat "$W/apt-remove.log" >&2; fail "apt remove"; }
status="$("${RUN[@]}" dpkg-query -W -f='${Status}' ronavi 2>/dev/null || true)"
case "$status" in *config-files*)
  # A library under /usr/lib (the window module) gets an ldconfig postrm
  # from CPack, which dpkg keeps until a purge; no file is left by then.
  "${RUN[@]}" env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q ronavi >>"$W/apt-remove.log" 2>&1 || fail "apt purge"
  status="$("${RUN[@]}" dpkg-query -W -f='${Status}' ronavi 2>/dev/null || true)"
  ;;
esac
case "$status" in *" installed"* | *config-files* | *half-*) fail "after apt remove the package is still [$status]" ;; esac
left=""
while read -r f; do
  [ -e "$ROOTFS$f" ] || [ -L "$ROOTFS$f" ] && left="$left $f"
done <"$W/files"
[ -e "$ROOTFS/usr/lib/ronavi" ] && left="$left /usr/lib/ronavi"
[ -z "$left" ] || fail "left after apt remove:$left"
ok "apt remove leaves nothing of the package"
rm -rf "$ROOTFS/tmp/ronavi-deb"
echo "deb: ok"
