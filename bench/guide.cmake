# The guide of an aiming frame beside a copy of its vertex bytes, PanelDock::update with 20
# candidate panels, debuggeom::build of a two-level 512 x 512 grid with a 200k-triangle mesh
# collider, and one full overlay scan on the simulated SteamVR.
if(TARGET orvel_locomotion)
  orvel_bench(guide SOURCES guide_bench.cpp LIBS orvel_locomotion orvel_walk orvel_platform)
endif()
