# bench_clay_anim: Clay playback of 500 node-animated meshes of 2,000 vertices, 200 UV-animated,
# 50 tinted and 20 vertex-animated meshes of 1,000 vertices x 300 frames, with and without the
# player's GPU forms, beside a memcpy of the bytes the CPU form writes.
orvel_bench(clay_anim SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/clay_anim_bench.cpp LIBS orvel_clay)
