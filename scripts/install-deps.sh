#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12), the arm64 cross
# build and its emulator included. Safe to run again: when everything is
# there it changes nothing and prints nothing.
# With --fuzz, also the fuzzing toolchain that scripts/fuzz.sh builds with.
set -euo pipefail
# Every package is named with its architecture: once arm64 is added, a bare
# name of a library installed for both is ambiguous to dpkg.
arch="$(dpkg --print-architecture)"
packages=(g++ cmake ninja-build pkg-config ccache libssl-dev libnghttp2-dev libc-ares-dev
          libiberty-dev libgtest-dev libgmock-dev libbenchmark-dev zip unzip clang-format iproute2 lld
          g++-aarch64-linux-gnu qemu-user-static advancecomp make)
wanted=("${packages[@]/%/:$arch}")
# The arm64 package links these archives; the cross compiler brings its own
# libbacktrace.a.
wanted+=(libssl-dev:arm64 libnghttp2-dev:arm64 libc-ares-dev:arm64 libiberty-dev:arm64)
if [[ "${1:-}" == "--fuzz" ]]; then
  # clang-16 with its libc++ (clang 14, or clang with GCC's libstdc++, has no
  # std::expected) and its fuzzing runtime.
  wanted+=("clang-16:$arch" "libc++-16-dev:$arch" "libc++abi-16-dev:$arch"
           "libclang-rt-16-dev:$arch")
fi
missing=()
for p in "${wanted[@]}"; do
  [[ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" == installed ]] ||
    missing+=("$p")
done
if ! dpkg --print-foreign-architectures | grep -x arm64 >/dev/null; then
  dpkg --add-architecture arm64
fi
if ((${#missing[@]})); then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
