# bench_extract: package extraction (cold and warm) beside unzip plus xz on the same content.
orvel_bench(extract SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/extract_bench.cpp LIBS orvel_package)
