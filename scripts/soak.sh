#!/usr/bin/env bash
# Soaks the release bootstrap under the project's fake host: 10,000 warm http
# invocations, 2,000 https, 2,000 HTTP/2 with redirects across many host
# names, 2,000 error paths and 2,000 with 8 workers, each run in a network
# namespace of its own (root). Prints the bootstrap's descriptors and resident
# memory after a warm-up, in the middle and at the end of each run, and fails
# when an invocation goes wrong or either figure grows. Every wait is bounded;
# the whole run stops by itself (a few minutes at most, under a minute on a
# warm build).
#
#   scripts/soak.sh [--scale=F]      # F multiplies every run's length
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

out=build/soak
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$out" --target bootstrap bootstrap_soak
timeout --kill-after=10 1800 "$out/infra/src/lumo-lambda/bootstrap_soak" "$@" \
  "$out/infra/src/lumo-lambda/bootstrap"
