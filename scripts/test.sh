#!/usr/bin/env bash
# Sets everything up, then runs the C++ tests (ctest) and the Python tests (pytest).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

cmake -S . -B build/cpp -G Ninja -DMIRELCAST_PYTHON=OFF -DMIRELCAST_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/cpp
ctest --test-dir build/cpp --output-on-failure -j2

# The Python tests run against the self-contained wheel, installed with its test extras into a
# fresh virtual environment, from outside the source tree. nanobind reports instances, types and
# functions still alive at interpreter exit: a leak fails the run.
bash scripts/wheel.sh
rm -rf build/venv
python3 -m venv build/venv
wheel=$(ls dist/mirelcast-*.whl)
build/venv/bin/python -m pip install -q --disable-pip-version-check "$wheel[test,distributed]"
mkdir -p build
set +e
(cd build && venv/bin/python -m pytest -q -p no:cacheprovider "$PWD/../tests/python" --rootdir "$PWD/..") 2>&1 |
  tee build/pytest.log
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then exit "$status"; fi
if grep -q "nanobind: leaked" build/pytest.log; then
  echo "nanobind reported leaks at interpreter exit (see above)" >&2
  exit 1
fi

# The C++ tests once more under AddressSanitizer and UndefinedBehaviorSanitizer (leaks included).
bash scripts/sanitize.sh asan

# And under ThreadSanitizer where the machine has the cores for it: about a minute on eight or
# more, most of an hour on two.
if [ "$(nproc)" -ge 8 ]; then
  bash scripts/sanitize.sh tsan
else
  echo "ThreadSanitizer run skipped: $(nproc) cores (bash scripts/sanitize.sh tsan runs it)"
fi
