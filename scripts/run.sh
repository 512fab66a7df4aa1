#!/usr/bin/env bash
# Builds the function and the local host, then invokes the function once with
# a sample event and prints its result. Without RBAC_URL the local host is
# asked (--demo) to serve a built-in demo access endpoint on loopback and give
# it to the function; with RBAC_URL (and RBAC_API_KEY) set, even to an empty
# value, the function calls what it says, as it would on Lambda.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_TESTS=OFF >/dev/null
cmake --build build/run --target bootstrap lumo-local-host
demo=()
[[ -v RBAC_URL ]] || demo=(--demo)
exec build/run/infra/src/local-host/lumo-local-host invoke "${demo[@]}" \
  --event "${1:-infra/events/sample.json}" -- build/run/infra/src/lumo-lambda/bootstrap
