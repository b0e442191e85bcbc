# System mode's frames through the test compositor beside the same home's scene-mode submits.
orvel_bench(system_link SOURCES system_link_bench.cpp
  LIBS orvel_runtime orvel_render orvel_platform orvel_shadertex orvel_core)
add_dependencies(bench_system_link compositor-peer)
target_compile_definitions(bench_system_link PRIVATE
  ORVEL_COMPOSITOR_PEER="$<TARGET_FILE:compositor-peer>")
target_compile_options(bench_system_link PRIVATE -Wno-missing-field-initializers)
