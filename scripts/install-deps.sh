#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (only the missing ones, after one apt-get update),
# and the npm packages the tests run.
set -euo pipefail

packages=(
  build-essential clang-19 lld-19 libclang-rt-19-dev llvm-19 cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-system1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libfmt-dev libssl-dev libcurl4-openssl-dev libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev brotli libarchive-dev
  libsecret-1-dev libsdbus-c++-dev libsystemd-dev libudev-dev libcli11-dev libpng-dev
  libx11-dev libxi-dev libxtst-dev libx11-xcb-dev libxcb1-dev libxcb-xinput-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth x11-apps imagemagick dbus dbus-x11 python3 python3-dbus python3-gi python3-websockets python3-cryptography gnome-keyring
  lsof procps xdg-utils umockdev
  libplist-dev
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$package")
  fi
done
# Node and npm run the protocol's reference MCP server in the tool hub's tests. A machine that has them from
# elsewhere keeps them: Debian's npm would conflict with a nodejs that carries its own.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The reference server, its whole dependency tree pinned by the lock file, goes to .cache/ of this tree (which
# git ignores), where the tests look for it; it is installed again only when the lock file changed. No package
# script runs.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
reference_source="$root/tests/fixtures/mcp_reference"
reference_dir="$root/.cache/mcp-reference"
if ! cmp -s "$reference_source/package-lock.json" "$reference_dir/installed-package-lock.json"; then
  rm -rf "$reference_dir"
  mkdir -p "$reference_dir"
  cp "$reference_source/package.json" "$reference_source/package-lock.json" "$reference_dir/"
  (cd "$reference_dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  cp "$reference_source/package-lock.json" "$reference_dir/installed-package-lock.json"
fi
