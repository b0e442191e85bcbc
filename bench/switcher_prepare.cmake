# bench_switcher_prepare: the switcher's background pass over 100 packages already in the
# package cache, beside one stat of each package in the same run.
orvel_bench(switcher_prepare SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/switcher_prepare_bench.cpp
  LIBS orvel_switcher)
