#!/usr/bin/env bash
# Builds the C++ tests with a sanitizer and runs them.
#   bash scripts/sanitize.sh asan   # AddressSanitizer + UndefinedBehaviorSanitizer (leaks included)
#   bash scripts/sanitize.sh tsan   # ThreadSanitizer
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-asan}"
case "$kind" in
  asan) option="-DMIRELCAST_ASAN=ON" ;;
  tsan) option="-DMIRELCAST_TSAN=ON" ;;
  *) echo "usage: $0 [asan|tsan]" >&2; exit 2 ;;
esac
cmake -S . -B "build/$kind" -G Ninja -DMIRELCAST_PYTHON=OFF -DMIRELCAST_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "$option" >/dev/null
cmake --build "build/$kind" --target kdtree_tests
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/cpp/tsan.supp"
ctest --test-dir "build/$kind" --output-on-failure -j2
