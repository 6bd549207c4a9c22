#!/usr/bin/env bash
# Installs the Debian packages brev needs to build, run and test. Idempotent; run as root.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ ccache pkg-config git mold
  # libraries
  libssl-dev libbotan-2-dev librnp-dev libcurl4-openssl-dev nlohmann-json3-dev
  libarchive-dev libutf8proc-dev libsecret-1-dev libglib2.0-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  clang-16 libclang-rt-16-dev
  python3 python3-pytest python3-pytest-xdist python3-cryptography
  gnupg openssh-client openssl zip unzip hyperfine
  gnome-keyring dbus dbus-daemon dbus-x11 libsecret-tools
  unicode-data
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
