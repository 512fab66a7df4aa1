#!/usr/bin/env bash
# Builds the function and the local host, then invokes the function once with
# a sample event and prints its result. Without RBAC_URL the local host serves
# a built-in demo access endpoint on loopback; with RBAC_URL (and RBAC_API_KEY)
# set, the function calls that endpoint.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_TESTS=OFF >/dev/null
cmake --build build/run --target bootstrap lumo-local-host
exec build/run/infra/src/local-host/lumo-local-host invoke --event "${1:-infra/events/sample.json}" \
  -- build/run/infra/src/lumo-lambda/bootstrap
