# The home of bench_home_switch drawn alone by the renderer (first frame, then a frame's GPU
# and CPU time) beside a bare loop of the same visible draws.
orvel_bench(home_draw SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/home_draw_bench.cpp
  LIBS orvel_import orvel_render orvel_shadertex orvel_core)
# Vulkan structures are started as {sType} and filled by name.
target_compile_options(bench_home_draw PRIVATE -Wno-missing-field-initializers)
