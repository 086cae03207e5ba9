#!/usr/bin/env bash
# Builds the SDK benchmarks into build/bench and runs them against a local nginx (each program starts
# and stops its own), then prints one summary line per benchmark.
#
# Usage: bench/run_sdk_benchmarks.sh [benchmark ...]
#   default: request_overhead large_get put_string ranged_get
#   VEK_BENCH_BUILD_DIR overrides the build folder.
set -uo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VEK_BENCH_BUILD_DIR:-$repo/build/bench}"
benchmarks=("$@")
if [ ${#benchmarks[@]} -eq 0 ]; then
  benchmarks=(request_overhead large_get put_string ranged_get)
fi

"$repo/scripts/setup.sh" --bench || exit 1
for tool in cmake nginx curl; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "run_sdk_benchmarks: $tool not found" >&2
    exit 1
  fi
done

generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
  generator=(-G Ninja)
fi
cmake -S "$repo" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVEK_BUILD_TESTS=OFF -DVEK_BUILD_PYTHON=OFF -DVEK_BUILD_BENCH=ON >/dev/null || exit 1
cmake --build "$build" --target "${benchmarks[@]}" || exit 1

# Every benchmark keeps its files (up to 1 GiB objects) in a folder under this one; it goes away
# whatever happens to the programs.
work="$(mktemp -d "${TMPDIR:-/tmp}/vek-sdk-bench.XXXXXX")" || exit 1
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
export TMPDIR="$work"

results=()
failed=0
for b in "${benchmarks[@]}"; do
  echo
  echo "=== $b"
  out="$work/$b.out"
  "$build/bench/$b" | tee "$out"
  rc=${PIPESTATUS[0]}
  line="$(grep '^RESULT' "$out" | tail -n 1)"
  if [ "$rc" -ne 0 ] || [ -z "$line" ]; then
    results+=("RESULT $b did not run to the end (exit $rc)")
    failed=1
  else
    results+=("$line")
  fi
done

echo
echo "=== summary ($(date '+%Y-%m-%d %H:%M:%S'), load average: $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%s\n' "${results[@]}"
exit $failed
