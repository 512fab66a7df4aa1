#!/usr/bin/env bash
# Builds both deployable packages, each a zip with a fully static bootstrap
# at its root: build/release/lumo-lambda.zip (x86_64) and
# build/arm64/lumo-lambda-arm64.zip (arm64, cross-compiled with
# cmake/aarch64-linux-gnu.cmake). The release build is configured to test
# the arm64 package too, under emulation, when its tests run (scripts/test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

# Only bootstrap and its zip: the tests stay native and drive this binary
# under emulation from the release build.
cmake -S . -B build/arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_STATIC=ON -DLUMO_TESTS=OFF
cmake --build build/arm64 --target package

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_STATIC=ON \
  -DLUMO_ARM64_BUILD="$PWD/build/arm64"
cmake --build build/release --target package

for zip in build/release/lumo-lambda.zip build/arm64/lumo-lambda-arm64.zip; do
  echo "$zip: $(stat -c %s "$zip") bytes"
done
