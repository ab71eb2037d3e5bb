#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need. Safe to run
# again: when every package is present it does nothing.
set -euo pipefail

PACKAGES=(
  build-essential
  cmake
  pkg-config
  g++-mingw-w64-x86-64-posix
  mingw-w64-x86-64-dev
  wine
  wine64
  googletest
  libgtest-dev
  libgmock-dev
  nlohmann-json3-dev
  libfmt-dev
  libcurl4-openssl-dev
  libsystemd-dev
  libsecret-1-dev
  libsystemd-dev
  iproute2
  libsecret-tools
  gnome-keyring
  libglib2.0-dev
  libglib2.0-bin
  libssl-dev
  openssl
  nettle-dev
  faketime
  libnotify-bin
  dbus
  systemd
  python3
  curl
  libgtk-3-dev
  libwebkit2gtk-4.1-dev
  xvfb
  xauth
  x11-utils
  x11-apps
  xcompmgr
  chromium
  nodejs
  fonts-noto-cjk
  nsis
  dpkg-dev
  debootstrap
  file
  clang
  clang-format
  libclang-rt-14-dev
  hyperfine
  time
)

missing=()
for p in "${PACKAGES[@]}"; do
  # "install ok installed" only; a half-removed package counts as missing.
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
else
  echo "install-deps: installing ${missing[*]}"
  SUDO=()
  if [ "$(id -u)" -ne 0 ]; then
    SUDO=(sudo -n)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${SUDO[@]}" apt-get update
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Debian's nodejs comes without npm (other node builds bring their own).
if ! command -v npm >/dev/null; then
  SUDO=()
  [ "$(id -u)" -ne 0 ] && SUDO=(sudo -n)
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends npm
fi

# The browser tests' npm packages, pinned by tests/browser/package-lock.json.
root=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -f "$root/tests/browser/node_modules/playwright-core/package.json" ]; then
  echo "install-deps: npm ci in tests/browser"
  (cd "$root/tests/browser" && npm ci --no-audit --no-fund --loglevel=error)
fi
