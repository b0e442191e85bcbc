# bench_unbake: reading a synthesised baked scene beside a plain copy of its bytes.
orvel_bench(unbake SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unbake_bench.cpp LIBS orvel_bake)
