#!/usr/bin/env bash
# Builds everything and runs every test: once in a release build (which also
# packages the statically linked bootstrap for x86_64 and arm64, tests both
# zips in a chroot, the arm64 one under emulation, and runs the end-to-end
# tests against the arm64 bootstrap too) and once under AddressSanitizer and
# UndefinedBehaviorSanitizer, both in a loopback-only network namespace; then
# every fuzz target for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
# Compiler cache entries keyed on paths inside the checkout, so any clone reuses them.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
# Runs a command in a network namespace of its own where only loopback is up,
# so no test reaches beyond the machine, DNS included.
offline() { unshare --net -- sh -c 'ip link set lo up && exec "$@"' offline "$@"; }

# Installs what is missing, builds both packages and configures build/release.
scripts/package.sh
# The runtime's test function for arm64, which the runtime tests drive under emulation.
cmake --build build/arm64 --target lambda_test_function
cmake --build build/release
offline ctest --test-dir build/release --output-on-failure -j2

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMO_SANITIZE=ON
cmake --build build/asan
ASAN_OPTIONS=detect_leaks=1 offline ctest --test-dir build/asan --output-on-failure -j2

# Every parser of outside input, fuzzed for a short bounded time; any finding fails.
scripts/fuzz.sh 20
