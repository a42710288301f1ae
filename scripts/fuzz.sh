#!/usr/bin/env bash
# Fuzzes the TetGen node/face reader with libFuzzer (clang, AddressSanitizer).
#   bash scripts/fuzz.sh [seconds, default 600]
# Inputs that crash are written to tests/fuzz/regressions/, which the C++ tests replay.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
bash scripts/setup.sh >/dev/null
for package in clang libclang-rt-14-dev; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-14-dev >/dev/null
    break
  fi
done
cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DMIRELCAST_PYTHON=OFF -DMIRELCAST_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/fuzz --target fuzz_node_face
mkdir -p build/fuzz/corpus
cp -n tests/fuzz/corpus/* build/fuzz/corpus/ 2>/dev/null || true
ASAN_OPTIONS="detect_leaks=1" build/fuzz/tests/fuzz/fuzz_node_face build/fuzz/corpus \
  -max_total_time="$seconds" -artifact_prefix=tests/fuzz/regressions/ -print_final_stats=1
