#!/usr/bin/env bash
# Every speed figure in one run: builds the module and the SDK benchmark programs, runs each benchmark
# against its own nginx on loopback and prints every RESULT line again at the end. Each figure is a
# ratio against a reference measured in the same run, so only the ratios compare between runs.
# Figures, not tests: a missed goal does not fail the script; a benchmark that breaks does.
#
#   bench/run_all.sh                  # default rounds
#   ROUNDS=5 bench/run_all.sh         # more rounds per benchmark (default 3)
#   VEK_BENCH_BUILD_DIR=build/x bench/run_all.sh   # build folder (default build/release)
#   JOBS=2 bench/run_all.sh           # build jobs (default 3)
set -uo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
ROUNDS=${ROUNDS:-3}
JOBS=${JOBS:-3}
build="${VEK_BENCH_BUILD_DIR:-$repo/build/release}"

# Build dependencies, and nginx without its service.
scripts/setup.sh --bench || exit 1
. scripts/python_env.sh
PY=$(vek_python)
export PATH="$PATH:/usr/sbin"
for tool in cmake curl nginx; do
  command -v "$tool" >/dev/null 2>&1 || { echo "run_all: $tool not found" >&2; exit 1; }
done

echo "== build ($build)"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" -DPython_EXECUTABLE="$(command -v "$PY")" >/dev/null || exit 1
fi
cmake --build "$build" -j "$JOBS" --target _vek_client_imp request_overhead large_get >/dev/null || exit 1
# The module as built here, never an installed one.
export PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}"

work="$(mktemp -d "${TMPDIR:-/tmp}/vek-bench-all.XXXXXX")" || exit 1
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
export TMPDIR="$work"

failed=0
names=()
run() {
  local name=$1
  names+=("$name")
  shift
  echo
  echo "=== $name"
  "$@" | tee "$work/$name.out"
  local rc=${PIPESTATUS[0]}
  if [ "$rc" -ne 0 ] || ! grep -q '^RESULT' "$work/$name.out"; then
    echo "RESULT $name did not run to the end (exit $rc)" >>"$work/$name.out"
    failed=1
  fi
}

run small "$PY" bench/bench_small.py --rounds "$ROUNDS"
run read "$PY" bench/bench_read.py --rounds "$ROUNDS"
run head "$PY" bench/bench_head.py --rounds "$ROUNDS"
run request_overhead "$build/bench/request_overhead" 20000 "$ROUNDS"
run write "$PY" bench/bench_write.py --rounds "$ROUNDS"
run large_get "$build/bench/large_get" 1024 "$ROUNDS"

echo
echo "=== summary ($(date '+%Y-%m-%d %H:%M:%S'), $(nproc) CPUs, load average: $(cut -d' ' -f1-3 /proc/loadavg))"
for name in "${names[@]}"; do grep '^RESULT' "$work/$name.out"; done
exit $failed
