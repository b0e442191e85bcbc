# bench_animstream: saving and rebuilding the animation stream of a Clay loader with 2,000
# node-animated meshes of 1,000 vertices and 200 skinned meshes beside a copy of the stream's
# bytes, and the animated-mesh detection beside its six player calls alone.
orvel_bench(animstream SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/animstream_bench.cpp LIBS orvel_anim_stream)
