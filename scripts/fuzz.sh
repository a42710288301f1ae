#!/usr/bin/env bash
# Fuzzes with libFuzzer (clang, AddressSanitizer and UndefinedBehaviorSanitizer) one of two targets:
# fuzz_node_face, the TetGen node/face reader, or fuzz_tree_answers, whole trees' answers on
# small meshes against the brute force.
#   bash scripts/fuzz.sh [seconds, default 600] [target, default fuzz_node_face]
# Inputs that crash are written to tests/fuzz/regressions/ (the reader's, which the C++ tests
# replay) or tests/fuzz/regressions/trees/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
target="${2:-fuzz_node_face}"
case "$target" in
  fuzz_node_face) corpus=tests/fuzz/corpus; artifacts=tests/fuzz/regressions/ ;;
  fuzz_tree_answers) corpus=tests/fuzz/trees; artifacts=tests/fuzz/regressions/trees/ ;;
  *) echo "fuzz.sh: unknown target $target (fuzz_node_face or fuzz_tree_answers)" >&2; exit 2 ;;
esac
bash scripts/setup.sh >/dev/null
for package in clang libclang-rt-14-dev; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-14-dev >/dev/null
    break
  fi
done
cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DMIRELCAST_PYTHON=OFF -DMIRELCAST_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/fuzz --target "$target"
mkdir -p "build/fuzz/corpus-$target" "$artifacts"
cp -n "$corpus"/* "build/fuzz/corpus-$target/" 2>/dev/null || true
ASAN_OPTIONS="detect_leaks=1" "build/fuzz/tests/fuzz/$target" "build/fuzz/corpus-$target" \
  -max_total_time="$seconds" -artifact_prefix="$artifacts" -print_final_stats=1
