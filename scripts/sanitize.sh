#!/usr/bin/env bash
# Builds the C++ tests with a sanitizer and runs them.
#   bash scripts/sanitize.sh asan   # AddressSanitizer + UndefinedBehaviorSanitizer (leaks included)
#   bash scripts/sanitize.sh tsan   # ThreadSanitizer
#   bash scripts/sanitize.sh python # the Python tests against a module built with ASan/UBSan
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-asan}"
case "$kind" in
  asan) option="-DMIRELCAST_ASAN=ON" ;;
  tsan) option="-DMIRELCAST_TSAN=ON" ;;
  python)
    cmake -S . -B build/asan-python -G Ninja -DMIRELCAST_PYTHON=ON -DMIRELCAST_ASAN=ON \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$(command -v python3)" \
      -Dnanobind_DIR="$(python3 -m nanobind --cmake_dir)" >/dev/null
    cmake --build build/asan-python --target mirelcast
    # The interpreter itself is not built with ASan: preload the runtime, and leave leak
    # checking to nanobind's own report (CPython keeps much alive until exit).
    LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)" \
      ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
      PYTHONPATH="$PWD/build/asan-python" python3 -m pytest -q -p no:cacheprovider "$PWD/tests/python" --rootdir "$PWD"
    exit ;;
  *) echo "usage: $0 [asan|tsan|python]" >&2; exit 2 ;;
esac
cmake -S . -B "build/$kind" -G Ninja -DMIRELCAST_PYTHON=OFF -DMIRELCAST_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "$option" >/dev/null
cmake --build "build/$kind" --target kdtree_tests
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# suppress_equal_addresses=0: the suppressed races in oneTBB's header code come from many addresses,
# and the runtime looks each new one up in the list of all earlier ones (tens of minutes for the
# largest tests); repeats are still dropped by their stacks.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppress_equal_addresses=0:suppressions=$PWD/tests/cpp/tsan.supp"
# As many tests at once as there are cores, up to eight.
jobs=$(nproc)
if [ "$jobs" -gt 8 ]; then jobs=8; fi
ctest --test-dir "build/$kind" --output-on-failure -j"$jobs"
