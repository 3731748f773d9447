#!/usr/bin/env bash
# Installs the Debian packages that building and testing Orvix need, when they are missing.
# Idempotent; run as root or with sudo available.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config git
  clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev sqlite3 libtiff-dev libtiff-tools zlib1g-dev
  libfreetype-dev fonts-liberation2 libexpat1-dev
  qt6-base-dev libgl-dev
  imagemagick xvfb xauth
  iproute2 procps iputils-ping telnet
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
