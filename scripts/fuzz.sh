#!/usr/bin/env bash
# Builds the fuzz targets (infra/fuzz) in build/fuzz with clang-16 and libc++
# and runs each for the given number of seconds (default 60) from a copy of
# its seed corpus. Exits non-zero when any target finds an input that crashes,
# leaks, hangs or breaks one of its properties, and prints for each such
# finding the target, the reproducer's path and its first bytes.
#
#   scripts/fuzz.sh [seconds per target]
#   build/fuzz/infra/fuzz/<target> <reproducer>     # replays one input
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [seconds per target]" >&2
  exit 2
fi
max_len=8192       # bytes of one input
input_timeout=10   # seconds one input may take before it counts as a hang
shown_bytes=256    # of a reproducer, printed in hex

scripts/install-deps.sh --fuzz
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DLUMO_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/fuzz

symbolizer=""
for candidate in /usr/lib/llvm-16/bin/llvm-symbolizer "$(command -v llvm-symbolizer || true)"; do
  if [[ -n "$candidate" && -x "$candidate" ]]; then
    symbolizer="$candidate"
    break
  fi
done
export ASAN_SYMBOLIZER_PATH="$symbolizer"
export ASAN_OPTIONS="detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1"

# Runs write only into a scratch folder; it is kept when something was found.
scratch="$(mktemp -d "${TMPDIR:-/tmp}/lumo-fuzz.XXXXXX")"
findings=0
for corpus in infra/fuzz/corpus/*/; do
  target="$(basename "$corpus")"
  binary="build/fuzz/infra/fuzz/$target"
  if [[ ! -x "$binary" ]]; then
    echo "fuzz: corpus $corpus has no target (infra/fuzz/CMakeLists.txt)" >&2
    exit 1
  fi
  work="$scratch/$target"
  mkdir -p "$work/corpus"
  cp "$corpus"/* "$work/corpus/"
  status=0
  # libFuzzer stops itself after max_total_time; the outer limit is a backstop.
  timeout --kill-after=10 "$((seconds + 120))" "$binary" \
    -max_total_time="$seconds" -max_len="$max_len" -timeout="$input_timeout" \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/" \
    "$work/corpus" >"$work/log" 2>&1 || status=$?
  runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$' || true)"
  reproducers=("$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*)
  found=()
  for r in "${reproducers[@]}"; do [[ -e "$r" ]] && found+=("$r"); done
  if ((status == 0 && ${#found[@]} == 0)); then
    echo "fuzz $target: ok, ${runs:-?} inputs in ${seconds}s"
    continue
  fi
  findings=$((findings + 1))
  echo "fuzz $target: FINDING (exit status $status, $(grep -m1 -o 'Seed: [0-9]*' "$work/log" || echo 'no seed'))"
  grep -E -A6 'PROPERTY BROKEN|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' \
    "$work/log" | head -n 40 | sed 's/^/    /' || true
  for r in "${found[@]}"; do
    echo "  reproducer: $r ($(wc -c <"$r") bytes), first bytes in hex:"
    head -c "$shown_bytes" "$r" | od -An -tx1 -v | sed 's/^/   /'
    echo "  replay: $binary $r"
  done
  if ((${#found[@]} == 0)); then
    echo "  no reproducer was written; the log is $work/log"
  fi
done

if ((findings > 0)); then
  echo "fuzz: $findings target(s) found something; the runs are in $scratch." \
       "Each finding becomes a row in the module's unit-test table once understood." >&2
  exit 1
fi
rm -rf "$scratch"
echo "fuzz: all targets ok"
