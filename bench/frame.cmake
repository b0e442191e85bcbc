# Frames of a 500-mesh scene against a bare loop recording and submitting the same draws.
orvel_bench(frame SOURCES frame_bench.cpp LIBS orvel_render orvel_shadertex orvel_core)
# Vulkan structures are started as {sType} and filled by name.
target_compile_options(bench_frame PRIVATE -Wno-missing-field-initializers)
