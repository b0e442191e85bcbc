#!/usr/bin/env bash
# Installs what is needed, checks the floors (scripts/floors.py: no file includes a header of
# a library its own does not depend on), then builds and runs the whole test suite twice: a
# normal build and one under AddressSanitizer and UndefinedBehaviorSanitizer; then every fuzz
# target for 30 s. Any of them failing fails.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" || exit 1

jobs=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# What the pinned Vulkan driver keeps for the process's life is not ours to free.
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/render/tests/lsan.supp:print_suppressions=0}"

status=0
failed=()  # what failed, repeated at the end: the log's tail is what a reader sees first
echo "== floors"
python3 "$root/scripts/floors.py" "$root" || { echo "== floors: failed"; status=1; failed+=("floors"); }
run_suite() {  # name, extra cmake arguments...
  local name=$1; shift
  local dir="$root/build/test-$name"
  echo "== $name build"
  cmake -S "$root" -B "$dir" -G Ninja -DORVEL_WERROR=ON "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; echo "== $name: configure failed"; status=1; failed+=("$name configure"); return; }
  cmake --build "$dir" -j "$jobs" || { echo "== $name: build failed"; status=1; failed+=("$name build"); return; }
  echo "== $name tests"
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 600 \
    --resource-spec-file "$root/render/tests/gpu_resources.json") || {
    echo "== $name: tests failed"; status=1
    # ctest's own list of the failed tests, from its log of the last run
    local t
    while IFS= read -r t; do failed+=("$name test $t"); done \
      < <(sed -n 's/^[0-9]*:\(.*\)$/\1/p' "$dir/Testing/Temporary/LastTestsFailed.log" 2>/dev/null)
    [ -s "$dir/Testing/Temporary/LastTestsFailed.log" ] || failed+=("$name tests")
    # and the first lines saying why
    while IFS= read -r t; do failed+=("$name:   $t"); done \
      < <(grep -E ': Failure$|^(SUMMARY|==[0-9]+==ERROR): ' "$dir/Testing/Temporary/LastTest.log" 2>/dev/null | head -n 12)
  }
}

mkdir -p "$root/build"
source "$root/scripts/build_flags.sh"
free_disk() { df -h --output=avail "$root" 2>/dev/null | tail -n 1 | tr -d ' '; }
echo "== disk: $(free_disk) free"
run_suite normal -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXE_LINKER_FLAGS="$compact" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$optimized" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$optimized"
run_suite sanitize -DCMAKE_BUILD_TYPE=Debug -DORVEL_SANITIZE=ON -DORVEL_BUILD_BENCH=OFF \
  -DCMAKE_EXE_LINKER_FLAGS="$compact" \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1"
echo "== fuzz targets (30 s each)"
bash "$root/scripts/fuzz.sh" 30 || { echo "== fuzz: failed"; status=1; failed+=("fuzz"); }
echo "== disk: $(free_disk) free, the builds $(du -sh "$root/build" 2>/dev/null | cut -f1)"
for f in "${failed[@]}"; do echo "== failed: $f"; done
if [ "$status" -eq 0 ]; then echo "== all suites passed"; else echo "== a suite failed"; fi
exit "$status"
