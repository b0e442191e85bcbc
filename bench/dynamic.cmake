# bench_dynamic: the renderer's once-a-frame update of 200 dynamic meshes of 2,000 vertices
# moving every frame and 20 rig groups of 256 joints, beside a plain copy of the same vertex
# bytes into the mapped buffers.
orvel_bench(dynamic SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dynamic_bench.cpp
  LIBS orvel_render orvel_shadertex orvel_anim orvel_core)
# The counting operator new is paired with free by design: GCC warns on the inlined pairs.
target_compile_options(bench_dynamic PRIVATE -Wno-missing-field-initializers
  -Wno-mismatched-new-delete)
