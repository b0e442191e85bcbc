# The walk world: collider simplification of a 1.3-million-triangle mesh beside meshoptimizer's
# sloppy simplifier (bench only) to the same triangle count, and walkWorld on the walk
# benchmark's home: the bake, and the cache hit beside a bare zlib uncompress of its text.
find_package(meshoptimizer QUIET)
find_package(ZLIB REQUIRED)
if(meshoptimizer_FOUND)
  orvel_bench(walkworld SOURCES walkworld_bench.cpp LIBS orvel_walk meshoptimizer::meshoptimizer ZLIB::ZLIB)
else()
  message(STATUS "bench_walkworld: meshoptimizer (libmeshoptimizer-dev) not found; not built")
endif()
