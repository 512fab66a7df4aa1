#!/usr/bin/env bash
# Measures the packaged bootstrap (release, static) on loopback with the
# project's own benchmark host: cold starts and warm invocations for plain
# http, https with one root, https with the system's roots, https with an RSA
# and a P-256 chain (leaf, intermediate, root), https against an endpoint that
# closes after every answer (every invocation reconnects, resuming its TLS
# session), and HTTP/2, beside a raw-socket floor for cold plain-http starts.
# Prints one table per mode and draws build/bench/bench.png. Where valgrind is
# installed, callgrind counts each mode's instructions: the whole cold run, and
# per warm invocation. Where a cgroup v1 cpu controller can be used, cold
# starts are also timed at 7% of a CPU (a 128 MB function's share). Syscalls
# and allocations are counted with perf (a tracepoint, and uprobes on the
# allocator) where the machine allows it. Every step is bounded; the whole run
# stops by itself.
#
#   scripts/bench.sh [--starts N] [--warm N] [--mode NAME]...
#   scripts/bench.sh --workers 1,8,32,64   # many workers in one process
#                                    # (AWS_LAMBDA_MAX_CONCURRENCY), closed loop, over
#                                    # HTTP/1.1 and HTTP/2 with the server's stream limit
#                                    # at 128 and 4 and a GOAWAY every 1,000 requests:
#                                    # invocations/s, CPU, syscalls, futex calls and
#                                    # context switches per invocation, connections,
#                                    # RSS and descriptors at the start and end of a
#                                    # run; and the p99 of the other invocations while
#                                    # one stream is stalled for the whole run
#   scripts/bench.sh --write-order   # lists anew the functions cold starts run
#                                    # (infra/src/lumo-lambda/cold_start.order)
#   scripts/bench.sh --arm64 [...]   # the arm64 package under emulation: a
#                                    # functional check of every mode, no figures
set -euo pipefail
cd "$(dirname "$0")/.."
write_order=false
arm64=false
workers=false
host_args=()
for arg in "$@"; do
  case "$arg" in
    --write-order) write_order=true ;;
    --arm64) arm64=true ;;
    --workers) workers=true; host_args+=("$arg") ;;
    *) host_args+=("$arg") ;;
  esac
done
scripts/install-deps.sh
missing=()
command -v gnuplot >/dev/null || missing+=(gnuplot-nox)
command -v perf >/dev/null || missing+=(linux-perf)
if $write_order && ! command -v valgrind >/dev/null; then missing+=(valgrind); fi
if ((${#missing[@]})); then
  apt-get update
  # perf is optional: without it the counts read n/a.
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends gnuplot-nox
fi
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

out=build/bench
# The same build type as the package (scripts/package.sh), so the figures are its own.
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_STATIC=ON >/dev/null
cmake --build "$out" --target package bench_host floor_bootstrap
bootstrap="$out/infra/src/lumo-lambda/bootstrap"
host="$out/infra/src/lumo-lambda/bench_host"
floor="$out/infra/src/lumo-lambda/floor_bootstrap"

if $arm64; then
  # Every mode's cold starts and warm invocations must come back right; the
  # times are the emulator's, which say nothing of Graviton's.
  cross=build/bench-arm64
  cmake -S . -B "$cross" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_STATIC=ON -DLUMO_TESTS=OFF >/dev/null
  cmake --build "$cross" --target package
  printf '#!/bin/sh\nexec %s %s\n' "$(command -v qemu-aarch64-static)" \
    "$PWD/$cross/infra/src/lumo-lambda/bootstrap" >"$cross/emulated-bootstrap"
  chmod +x "$cross/emulated-bootstrap"
  timeout 1200 "$host" --bootstrap "$cross/emulated-bootstrap" --starts 3 --warm 200 --warmup 20 \
    "${host_args[@]}"
  echo "arm64 under emulation: every mode served its invocations (the times above are no figures)"
  exit 0
fi

if $write_order; then
  # Each mode's first start under callgrind, which names every function it
  # runs; the list keeps the first mention of each, plain http's first.
  order=infra/src/lumo-lambda/cold_start.order
  work="$PWD/$out/order"
  rm -rf "$work"
  {
    echo "# The functions a cold start of bootstrap runs, in the order lld lays them out"
    echo "# (packaging.cmake): plain http first, then https with one root, with the"
    echo "# system bundle, with RSA and P-256 chains, and HTTP/2. Written by"
    echo "# scripts/bench.sh --write-order."
    for mode in http https-one-root https-system-bundle https-rsa-chain https-p256-chain h2; do
      mkdir -p "$work/$mode"
      printf '#!/bin/sh\nexec valgrind -q --tool=callgrind --demangle=no --callgrind-out-file=%s/cold.%%p %s\n' \
        "$work/$mode" "$PWD/$bootstrap" >"$work/run"
      chmod +x "$work/run"
      timeout 600 "$host" --bootstrap "$work/run" --stop-signal 15 --starts 1 --warm 1 --warmup 1 \
        --mode "$mode" >/dev/null
      # The cold start ended first, so its profile is the oldest.
      profile="$work/$mode/$(ls -tr "$work/$mode" | head -1)"
      sed -n -E 's/^c?fn=\([0-9]+\) (.*)$/\1/p' "$profile" | grep -v -e "'" -e '^(' -e ' ' || true
    done
  } | awk '!seen[$0]++' >"$order"
  echo "wrote $order ($(grep -vc '^#' "$order") functions); the next build lays them out"
  exit 0
fi

args=(--bootstrap "$bootstrap" --floor "$floor" --results "$out/bench.tsv" --cpu-share 7
  "${host_args[@]}")
if command -v valgrind >/dev/null; then
  args+=(--callgrind "$(command -v valgrind)")
else
  echo "valgrind is not installed: instructions read n/a"
fi
# Counting: perf's syscall tracepoint, and uprobes on malloc, calloc and
# realloc. perf probe looks symbols up in DWARF when there is any, where the C
# library's have none, so the probes sit on a copy without debug sections,
# which the counting runs start instead.
cleanup() { perf probe -q -d 'lumobench:*' >/dev/null 2>&1 || true; }
if perf stat -x, -o /dev/null -e raw_syscalls:sys_enter true >/dev/null 2>&1; then
  mkdir -p "$out/count"
  objcopy --strip-debug "$bootstrap" "$out/count/bootstrap"
  cleanup
  trap cleanup EXIT
  events=()
  for f in malloc calloc realloc; do
    if perf probe -q -x "$out/count/bootstrap" -a "lumobench:$f=$f" >/dev/null 2>&1; then
      events+=("lumobench:$f")
    fi
  done
  args+=(--perf "$(command -v perf)" --count-bootstrap "$out/count/bootstrap")
  if ((${#events[@]})); then args+=(--perf-events "$(IFS=,; echo "${events[*]}")"); fi
else
  echo "perf cannot count syscalls here: syscalls and allocations read n/a"
fi

echo
echo "lumo-lambda.zip: $(stat -c %s "$out/lumo-lambda.zip") bytes; bootstrap: $(stat -c %s "$bootstrap") bytes"
timeout 1200 "$host" "${args[@]}"
# The many-workers table is the whole result: no chart.
if $workers; then exit 0; fi

gnuplot <<EOF
set terminal pngcairo size 1200,520 font ",10"
set output "$out/bench.png"
set datafile separator "\t"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set grid ytics
set yrange [0:*]
set xtics rotate by -20
set key top left
set multiplot layout 1,2 title "lumo-lambda bootstrap on loopback"
set title "cold: exec to first response (ms)"
plot "$out/bench.tsv" using 2:xtic(1) title "median", "" using 3 title "p90"
set title "warm invocation (µs)"
plot "$out/bench.tsv" using 4:xtic(1) title "median", "" using 5 title "p99"
unset multiplot
EOF
echo "chart: $out/bench.png"
