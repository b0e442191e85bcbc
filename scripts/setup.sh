#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need.
# Idempotent: a second run only re-checks. This is the project's only install step.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git python3
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libzip-dev lzma-dev xz-utils libdeflate-dev zip unzip
  libastcenc-dev astcenc
  libstb-dev libvorbis-dev libogg-dev libopusfile-dev libsndfile1-dev
  lame
  libassimp-dev
  librecast-dev libmeshoptimizer-dev
  libpng-dev
  libvulkan-dev mesa-vulkan-drivers vulkan-validationlayers vulkan-tools libsdl2-dev
  glslc spirv-tools nettle-dev
  libembree-dev
  libmurmurhash-dev nlohmann-json3-dev
  locales-all
  fonts-noto-core fonts-dejavu-core
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${packages[@]}"
