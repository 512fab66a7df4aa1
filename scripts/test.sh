#!/usr/bin/env bash
# Builds everything and runs every test: once in a release build (which also
# packages the statically linked bootstrap and tests the zip in a chroot) and
# once under AddressSanitizer and UndefinedBehaviorSanitizer, both in a
# loopback-only network namespace; then every fuzz target for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# Compiler cache entries keyed on paths inside the checkout, so any clone reuses them.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
# Runs a command in a network namespace of its own where only loopback is up,
# so no test reaches beyond the machine, DNS included.
offline() { unshare --net -- sh -c 'ip link set lo up && exec "$@"' offline "$@"; }

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_STATIC=ON
cmake --build build/release
offline ctest --test-dir build/release --output-on-failure -j2

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMO_SANITIZE=ON
cmake --build build/asan
ASAN_OPTIONS=detect_leaks=1 offline ctest --test-dir build/asan --output-on-failure -j2

# Every parser of outside input, fuzzed for a short bounded time; any finding fails.
scripts/fuzz.sh 20
