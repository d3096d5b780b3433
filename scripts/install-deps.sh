#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; only the missing ones, after one apt-get update.
set -euo pipefail

packages=(
  build-essential clang-19 lld-19 libclang-rt-19-dev cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-system1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libfmt-dev libssl-dev libcurl4-openssl-dev libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev brotli libarchive-dev
  libsecret-1-dev libsdbus-c++-dev libsystemd-dev libudev-dev libcli11-dev libpng-dev
  libx11-dev libxi-dev libxtst-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth x11-apps imagemagick dbus dbus-x11 python3 python3-dbus python3-gi python3-websockets python3-cryptography gnome-keyring
  lsof procps xdg-utils umockdev
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
