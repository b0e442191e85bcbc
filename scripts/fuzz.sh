#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default 30), as many at
# once as there are cores: scripts/fuzz.sh [SECONDS] [TARGET...]
# A crash, a leak, one input over 2 s or memory over 2 GiB fails the run.
# Corpus of a target X: a fresh temporary directory first (new inputs go there), then
# <folder>/tests/fuzz/seeds/X/ of the repository, then each folder named (relative to the
# shared sample files beside the checkout) in <folder>/tests/fuzz/X.shared, when present.
# A libFuzzer dictionary <folder>/tests/fuzz/X.dict is used when present. FUZZ_JOBS caps how
# many targets run at once (default: the core count).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
[ $# -gt 0 ] && shift
bash "$root/scripts/setup.sh" || exit 1

build="$root/build/fuzz"
source "$root/scripts/build_flags.sh"
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$optimized" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$optimized" \
  -DCMAKE_EXE_LINKER_FLAGS="$compact" \
  -DORVEL_FUZZ=ON -DORVEL_WERROR=ON -DORVEL_BUILD_TESTS=OFF -DORVEL_BUILD_BENCH=OFF >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; echo "fuzz: configure failed"; exit 1; }
# The build's lines go to a log, shown when it fails, so that the run's tail stays readable.
cmake --build "$build" -j "$(nproc)" >"$build.build.log" 2>&1 ||
  { cat "$build.build.log"; echo "fuzz: build failed"; exit 1; }

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  # The targets of the source tree (a stale program left in the build folder is not one).
  while IFS= read -r f; do targets+=("$(basename "$f" _fuzz.cpp)"); done \
    < <(find "$root" -path "$root/build" -prune -o -type f -path '*/tests/fuzz/*_fuzz.cpp' -print 2>/dev/null | sort)
fi
if [ ${#targets[@]} -eq 0 ]; then echo "fuzz: no targets"; exit 0; fi

shared="$root/../shared/testdata"
logs="$build/logs"; art="$build/artifacts"; work=$(mktemp -d)
mkdir -p "$logs" "$art"
trap 'rm -rf "$work"' EXIT

run_one() {
  local t=$1 corpus="$work/$1" dirs=()
  mkdir -p "$corpus"
  local seeds; seeds=$(find "$root" -path "$root/build" -prune -o -type d -path "*/tests/fuzz/seeds/$t" -print 2>/dev/null | head -n1)
  [ -n "$seeds" ] && dirs+=("$seeds")
  local list; list=$(find "$root" -path "$root/build" -prune -o -type f -path "*/tests/fuzz/$t.shared" -print 2>/dev/null | head -n1)
  if [ -n "$list" ] && [ -d "$shared" ]; then
    while IFS= read -r d; do
      [ -n "$d" ] && [ -d "$shared/$d" ] && dirs+=("$shared/$d")
    done < "$list"
  fi
  local opts=()
  local dict; dict=$(find "$root" -path "$root/build" -prune -o -type f -path "*/tests/fuzz/$t.dict" -print 2>/dev/null | head -n1)
  [ -n "$dict" ] && opts+=("-dict=$dict")
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=1048576 -timeout=2 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$art/$t-" "${opts[@]}" "$corpus" "${dirs[@]}" >"$logs/$t.log" 2>&1
  local rc=$?
  local runs execs; runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$logs/$t.log" | grep -o '[0-9]*$')
  execs=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$logs/$t.log" | grep -o '[0-9]*$')
  local n; n=$(ls "$corpus" | wc -l)
  if [ $rc -eq 0 ]; then
    echo "fuzz: $t ok: ${runs:-?} runs, ${execs:-?} exec/s, $n new corpus files"
  else
    echo "fuzz: $t FAILED (exit $rc); log $logs/$t.log"
    grep -E 'ERROR|SUMMARY|Test unit written|timeout|out-of-memory' "$logs/$t.log" | head -n 20
    return 1
  fi
}

jobs=${FUZZ_JOBS:-$(nproc)}
fail=0
# Each target's status goes to a file: `wait -n` reaps the jobs it waits for, and a later
# `wait PID` of a reaped job fails ("not a child of this shell") although the target passed.
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  { run_one "$t" > "$work/$t.result" 2>&1; echo $? > "$work/$t.status"; } &
done
wait
for t in "${targets[@]}"; do
  cat "$work/$t.result"
  [ "$(cat "$work/$t.status" 2>/dev/null)" = 0 ] || fail=1
done
if [ $fail -eq 0 ]; then echo "fuzz: all ${#targets[@]} targets passed"; else echo "fuzz: a target failed"; fi
exit $fail
