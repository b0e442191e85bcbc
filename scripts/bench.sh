#!/usr/bin/env bash
# Builds the benchmarks in release form and runs one: scripts/bench.sh NAME [ARGS...].
# Without NAME it lists them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build/release" -j "$(nproc)" >/dev/null
if [ $# -eq 0 ]; then
  ls "$root/build/release/bench" | sed -n 's/^bench_//p'
  exit 0
fi
name=$1; shift
if [ ! -x "$root/build/release/bench/bench_$name" ]; then
  echo "bench.sh: no benchmark $name (scripts/bench.sh lists them)" >&2
  exit 1
fi
# The shared sample files: ORVEL_SHARED_DIR when set, else the folder beside this checkout.
export ORVEL_SHARED_DIR="${ORVEL_SHARED_DIR:-$(cd "$root/.." && pwd)/shared}"
# The model reader (FBX and OBJ files are read in its process) is beside the other programs,
# not beside the benchmarks: benchmarks that read models find it through the environment.
export ORVEL_MODEL_READER="${ORVEL_MODEL_READER:-$root/build/release/bin/orvel-model-reader}"
exec "$root/build/release/bench/bench_$name" "$@"
