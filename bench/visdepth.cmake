# bench_visdepth: the eye-spot depth cube on a furnished room, on one and seven threads,
# beside Embree 3 casting the same texel-centre rays on one thread (the reference, linked
# into this program only).
find_package(embree 3 QUIET)
if(embree_FOUND)
  orvel_bench(visdepth SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/visdepth_bench.cpp
    LIBS orvel_bake embree)
else()
  message(STATUS "libembree-dev not found: bench_visdepth is not built")
endif()
