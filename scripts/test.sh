#!/usr/bin/env bash
# Builds everything and runs every test: the C++ tests (plain and under ASan/UBSan) and the Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}

scripts/setup.sh
. scripts/python_env.sh
PY=$(vek_python)
PYBIND_DIR=$("$PY" -m pybind11 --cmakedir)

echo "== C++ build and tests"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -Dpybind11_DIR="$PYBIND_DIR" \
  -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build build/release -j "$JOBS"
ctest --test-dir build/release --output-on-failure -j "$JOBS"

echo "== C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEK_SANITIZE=ON -DVEK_BUILD_PYTHON=OFF \
  -DVEK_BUILD_BENCH=OFF -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build build/asan -j "$JOBS"
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$JOBS"

echo "== Python module and tests"
"$PY" -m pip install -q --no-build-isolation .
"$PY" -m pytest -q tests/python
