# The walking queries (walk grid, world runtime, gravity walking) on the walk benchmark's home,
# beside Detour (bench only) on a navmesh of the same mesh.
find_library(ORVEL_DETOUR_LIB Detour)
find_library(ORVEL_RECAST_LIB Recast)
find_path(ORVEL_RECAST_INCLUDE recastnavigation/Recast.h)
if(ORVEL_DETOUR_LIB AND ORVEL_RECAST_LIB AND ORVEL_RECAST_INCLUDE AND TARGET orvel_locomotion)
  orvel_bench(loco SOURCES loco_bench.cpp
              LIBS orvel_locomotion orvel_walk ${ORVEL_DETOUR_LIB} ${ORVEL_RECAST_LIB})
  target_include_directories(bench_loco SYSTEM PRIVATE ${ORVEL_RECAST_INCLUDE}/recastnavigation)
else()
  message(STATUS "bench_loco: Detour and Recast (librecast-dev) not found; not built")
endif()
