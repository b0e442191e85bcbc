#!/usr/bin/env bash
# The main job: installs what is needed and builds every library, program and benchmark
# in release form.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build/release" -j "$(nproc)"
echo "built the libraries, the benchmarks and the program build/release/bin/orvel-home (try: orvel-home --version, orvel-home --list home.apk; benchmarks: scripts/bench.sh NAME)"
