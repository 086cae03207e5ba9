#!/usr/bin/env bash
# Builds and installs the module, then runs the connector benchmarks against a local nginx and prints
# their figures and RESULT lines. Figures, not tests: a missed goal does not fail the script.
#
#   bench/run_connector_benchmarks.sh             # pip-installs the module from this checkout first
#   VEK_MODULE_DIR=build/x bench/run_connector_benchmarks.sh   # uses the module built in that folder
#   ROUNDS=5 bench/run_connector_benchmarks.sh    # more rounds per benchmark (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS=${ROUNDS:-3}

scripts/setup.sh --bench
. scripts/python_env.sh
PY=$(vek_python)
if [ -n "${VEK_MODULE_DIR:-}" ]; then
  export PYTHONPATH="$(cd "$VEK_MODULE_DIR" && pwd)${PYTHONPATH:+:$PYTHONPATH}"
else
  "$PY" -m pip install -q --no-build-isolation .
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
for bench in bench_read bench_write bench_small; do
  echo "== $bench"
  "$PY" "bench/$bench.py" --rounds "$ROUNDS" | tee -a "$out"
done
echo "== summary"
grep '^RESULT' "$out"
