#!/usr/bin/env bash
# The main job: installs what is needed, builds every library, program and benchmark in
# release form, then makes a sample environment (a furnished room written by
# scripts/sample_room.py), packs it and shows it: snapshots of the room, its thumbnail and the
# dashboard panel with the room as the current environment, as PNG pictures in
# build/sample/pictures/. Everything the programs write stays under build/sample/ (data root,
# caches). A second run rebuilds, re-packs and re-renders only what changed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build/release" -j "$(nproc)"

bin="$root/build/release/bin"
sample="$root/build/sample"
pictures="$sample/pictures"
mkdir -p "$pictures"
# The data root, the environments folder (the folder holding room.oenv) and every cache.
export ORVEL_HOME_ROOT="$sample/home" ORVEL_HOME_ENVS="$sample" XDG_CACHE_HOME="$sample/cache"
unset ORVEL_OENV_CACHE ORVEL_TEX_CACHE

# True when the file $1 is missing or older than any of the files after it.
stale() {
  local target=$1 dep
  shift
  [ -e "$target" ] || return 0
  for dep in "$@"; do [ "$dep" -nt "$target" ] && return 0; done
  return 1
}

# The model: the generator rewrites only files whose bytes change, so their time stamps tell
# the pack below whether anything did.
if stale "$sample/room/.made" "$root/scripts/sample_room.py"; then
  python3 "$root/scripts/sample_room.py" "$sample/room"
  touch "$sample/room/.made"
fi
model=("$sample/room/room.gltf" "$sample/room/room.bin" "$sample/room/wood.png" "$sample/room/plaster.png")

package="$sample/room.oenv"
thumb="$sample/.thumbs/room.oenv+.ppm"
if stale "$package" "${model[@]}" "$bin/oenv-tool"; then
  "$bin/oenv-tool" pack "$package" --name "Sample room" "$sample/room/room.gltf"
  rm -f "$thumb"  # the thumbnail command makes only missing ones
else
  echo "build/sample/room.oenv is up to date"
fi

# Runs a command with its diagnostics in the log file $1 (the renderer's are many); on a
# failure shows the log's end and stops.
logged() {
  local log=$1
  shift
  if ! "$@" 2>"$log"; then
    tail -n 20 "$log" >&2
    echo "run.sh: failed: $* (whole log: $log)" >&2
    exit 1
  fi
}
logs="$sample/logs"
mkdir -p "$logs"

# The runtime's two views: from its spawn point (by the front wall, looking across the room
# to the sofa, a little downwards) and from a corner, looking across to the doorway.
if stale "$pictures/spawn.png" "$package" "$bin/orvel-home" "$0"; then
  logged "$logs/spawn.log" "$bin/orvel-home" --snapshot "$pictures/spawn.ppm" --size 1024 --spawn --cam 0,1.6,0,0,-12 "$package"
  python3 "$root/scripts/ppm_png.py" "$pictures/spawn.ppm" "$pictures/spawn.png"
  rm -f "$pictures/spawn.ppm"
  echo "rendered the spawn view"
fi
if stale "$pictures/corner.png" "$package" "$bin/orvel-home" "$0"; then
  logged "$logs/corner.log" "$bin/orvel-home" --snapshot "$pictures/corner.ppm" --size 1024 --cam 2.6,1.7,0.7,50,-14 "$package"
  python3 "$root/scripts/ppm_png.py" "$pictures/corner.ppm" "$pictures/corner.png"
  rm -f "$pictures/corner.ppm"
  echo "rendered the corner view"
fi

# The switcher: the room becomes the current environment, its thumbnail is made by the
# runtime that the switcher finds in the data root's bin folder, and the panel is drawn.
mkdir -p "$ORVEL_HOME_ROOT/bin"
ln -sfn "$bin/orvel-home" "$ORVEL_HOME_ROOT/bin/orvel-home"
if stale "$pictures/panel.png" "$package" "$bin/orvel-switcher" "$bin/orvel-home" "$0"; then
  "$bin/orvel-switcher" --set room.oenv
  logged "$logs/thumbs.log" "$bin/orvel-switcher" --thumbs
  grep '^\[orvel-switcher\]' "$logs/thumbs.log" || true
  "$bin/orvel-switcher" --render "$pictures/panel.ppm"
  python3 "$root/scripts/ppm_png.py" "$thumb" "$pictures/thumbnail.png" "$pictures/panel.ppm" "$pictures/panel.png"
  rm -f "$pictures/panel.ppm"
  echo "rendered the panel"
fi

# A script for the simulated SteamVR: scene mode shows the room, keeps frame 50's eyes as
# pictures and quits after 30 s (lavapipe draws a few frames a second).
cat >"$sample/vr-sim.json" <<'EOF'
{ "out": "vr-sim", "display": { "recommended": [1024, 1024] },
  "capture": { "submitFrames": [50] }, "events": [ { "t": 30, "type": 700 } ] }
EOF

rel=${sample#"$root"/}
echo
echo "sample environment: $rel/room.oenv, packed from the glTF room in $rel/room/"
echo "pictures:"
echo "  $rel/pictures/spawn.png      the runtime's view from the spawn point"
echo "  $rel/pictures/corner.png     a view from a corner"
echo "  $rel/pictures/thumbnail.png  the thumbnail orvel-switcher --thumbs made"
echo "  $rel/pictures/panel.png      the dashboard panel (orvel-switcher --render) with the room as current"
echo "try next (programs in build/release/bin; add ORVEL_HOME_ROOT=$rel/home to use the sample's data root):"
echo "  oenv-tool pack mine.oenv model.glb                      # a model (glTF, GLB, FBX, OBJ) or a Meta home APK"
echo "  orvel-home --snapshot view.ppm --spawn mine.oenv        # --cam x,y,z,yaw,pitch  --size N"
echo "  orvel-home --panorama pano.png --spawn mine.oenv              # the background picture SteamVR would show"
echo "  ORVEL_VR_SIM=$rel/vr-sim.json orvel-home $rel/room.oenv  # scene mode on the simulated SteamVR for 30 s: eyes in $rel/vr-sim/orvel-home.PID/, log in the data root's logs/"
echo "  orvel-switcher --list | --set NAME | --delete NAME       # the environment library (ORVEL_HOME_ENVS=$rel for the sample's)"
