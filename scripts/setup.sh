#!/usr/bin/env bash
# Installs everything the build and the tests need. Idempotent: packages that
# are already installed are skipped, so a second run takes a second or two.
set -euo pipefail

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev
  libssl-dev libcurl4-openssl-dev libarchive-dev zlib1g-dev
  libbz2-dev liblzma-dev libzstd-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libsecret-1-dev gnome-keyring dbus-x11
)

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  # dpkg-query prints "install ok installed" only for fully installed packages.
  if [[ "$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null)" != "install ok installed" ]]; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: all Debian packages present"
fi
