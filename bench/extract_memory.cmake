# bench_extract_memory: peak resident memory and time of extracting a package whose scene
# member unpacks to 1 GiB, beside `unzip -o` of the same package.
orvel_bench(extract_memory SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/extract_memory_bench.cpp LIBS orvel_package)
