#!/usr/bin/env bash
# The main job: installs what is missing, builds and installs the module, then runs the example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
. scripts/python_env.sh
PY=$(vek_python)
"$PY" -m pip install -q --no-build-isolation .
exec "$PY" examples/example.py "$@"
