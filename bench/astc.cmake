# ASTC decoding and mip generation beside Debian's astcenc program.
orvel_bench(astc SOURCES astc_bench.cpp LIBS orvel_shadertex)
find_program(ORVEL_ASTCENC_PROGRAM astcenc)
if(ORVEL_ASTCENC_PROGRAM)
  target_compile_definitions(bench_astc PRIVATE ORVEL_ASTCENC_BIN="${ORVEL_ASTCENC_PROGRAM}")
endif()
