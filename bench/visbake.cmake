# bench_visbake: the visibility bake on the furnished bench room of bench_visdepth with the walk
# grid the walk world makes for it, beside the depth tests alone over the same spots and the
# depth test's own 224-spot figure, all in the same run.
orvel_bench(visbake SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/visbake_bench.cpp
  ${CMAKE_SOURCE_DIR}/bake/tests/visbake_reference.cpp
  LIBS orvel_bake orvel_walk orvel_shadertex orvel_core)
