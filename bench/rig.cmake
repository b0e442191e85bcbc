# bench_rig: skinning matrices of rig groups per frame (256-joint and 20-joint compressed
# clips), beside the same number of bare 4x4 matrix products.
orvel_bench(rig SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rig_bench.cpp LIBS orvel_anim)
