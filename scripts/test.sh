#!/usr/bin/env bash
# Builds everything and runs every test: the C++ tests (plain, under ASan/UBSan and under TSan) and the
# Python tests.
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

echo "== C++ tests under ThreadSanitizer"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEK_SANITIZE_THREAD=ON -DVEK_BUILD_PYTHON=OFF \
  -DVEK_BUILD_BENCH=OFF -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build build/tsan -j "$JOBS"
# gcc 12's ThreadSanitizer fails at start-up ("unexpected memory mapping") where the kernel randomises
# more address bits than it expects; the tests then run without address randomisation.
tsan_run=()
echo 'int main() { return 0; }' | c++ -fsanitize=thread -x c++ - -o build/tsan/probe
if ! build/tsan/probe >/dev/null 2>&1; then
  tsan_run=(setarch "$(uname -m)" -R)
  "${tsan_run[@]}" build/tsan/probe
fi
# A report fails its test. Children forked while other threads run are beyond ThreadSanitizer, so the
# tests with such children (label fork_with_threads) run in the other builds only.
TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1 \
  "${tsan_run[@]}" ctest --test-dir build/tsan --output-on-failure -j "$JOBS" -LE fork_with_threads

echo "== Python module and tests"
"$PY" -m pip install -q --no-build-isolation .
"$PY" -m pytest -q tests/python
