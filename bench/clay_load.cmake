# bench_clay_load: a synthetic Clay home loaded in a child process (time, peak memory, mesh
# bytes) as one model file and as 100 composed ones, beside a plain read of every entry.
orvel_bench(clay_load SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/clay_load_bench.cpp LIBS orvel_clay)
