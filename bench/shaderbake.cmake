# Variant bake and SMOL-V decode throughput (scripts/bench.sh shaderbake).
find_program(ORVEL_GLSLC glslc REQUIRED)
find_program(ORVEL_SPIRV_OPT spirv-opt REQUIRED)
orvel_bench(shaderbake SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shaderbake_bench.cpp LIBS orvel_shadertex orvel_render)
target_compile_definitions(bench_shaderbake PRIVATE ORVEL_GLSLC="${ORVEL_GLSLC}" ORVEL_SPIRV_OPT="${ORVEL_SPIRV_OPT}")
