#!/usr/bin/env bash
# Builds the module with GCC's address and undefined-behaviour sanitizers into
# build-sanitize/ (not the installed module) and runs the test suite against it, with the
# runtime preloaded into the interpreter. Any report fails the run. Needs scripts/setup.sh first.
set -euo pipefail
cd "$(dirname "$0")/.."
py=.venv/bin/python
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELVAR_SANITIZE=ON \
    -DQUELVAR_WERROR="${QUELVAR_WERROR:-OFF}" -DPython_EXECUTABLE="$py" >/dev/null
cmake --build build-sanitize
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export QUELVAR_SANITIZED=1
PYTHONPATH=build-sanitize "$py" -m pytest -q -p no:cacheprovider tests
