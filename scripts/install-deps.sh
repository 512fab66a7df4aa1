#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12). Safe to run again.
# With --fuzz, also the fuzzing toolchain that scripts/fuzz.sh builds with.
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config ccache libssl-dev libnghttp2-dev libc-ares-dev
          libgtest-dev libgmock-dev libbenchmark-dev zip unzip clang-format iproute2 lld)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [[ "${1:-}" == "--fuzz" ]]; then
  # clang-16 with its libc++ (clang 14, or clang with GCC's libstdc++, has no
  # std::expected) and its fuzzing runtime. Checked for this machine's
  # architecture, since the libraries can be installed for several at once.
  arch="$(dpkg --print-architecture)"
  for p in clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev; do
    [[ "$(dpkg-query -W -f='${db:Status-Status}' "$p:$arch" 2>/dev/null)" == installed ]] ||
      missing+=("$p:$arch")
  done
fi
if ((${#missing[@]})); then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
