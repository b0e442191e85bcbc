# Loading a synthetic 2,000-entity home through loadHslScene, its scene archive stored and
# deflated, each in a fresh child process that reports its own peak memory.
if(TARGET orvel_import)
  orvel_bench(load SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/load_bench.cpp LIBS orvel_import)
endif()
