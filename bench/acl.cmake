# bench_acl: compressed rig clip sampling beside plain interpolation of uncompressed samples.
orvel_bench(acl SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/acl_bench.cpp LIBS orvel_anim)
