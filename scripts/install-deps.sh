#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12). Safe to run again.
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config ccache libssl-dev libnghttp2-dev libc-ares-dev
          libgtest-dev libgmock-dev libbenchmark-dev zip unzip clang-format)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
