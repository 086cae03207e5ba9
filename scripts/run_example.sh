#!/usr/bin/env bash
# The main job: installs what is missing, builds and installs the module, then runs the example.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
scripts/setup.sh
"$PY" -m pip install -q --no-build-isolation .
exec "$PY" examples/example.py "$@"
