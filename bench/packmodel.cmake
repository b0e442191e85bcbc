# bench_packmodel: `oenv-tool pack` of a made 121 k-triangle model with a large walkable top,
# with the visibility bake and with --no-optimize, in the same run.
orvel_bench(packmodel SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/packmodel_bench.cpp LIBS orvel_tool)
