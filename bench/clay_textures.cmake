# bench_clay_textures: Clay texture loading beside the unavoidable work (reading the entries and
# decoding their preview levels with astc-encoder) and beside decoding every level 0.
orvel_bench(clay_textures SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/clay_textures_bench.cpp LIBS orvel_clay)
