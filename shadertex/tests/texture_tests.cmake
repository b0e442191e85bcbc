# The texture tests compare with Debian's astcenc program when it is installed.
find_program(ORVEL_ASTCENC_PROGRAM astcenc)
foreach(t shadertex_astc_decode_test)
  if(TARGET ${t} AND ORVEL_ASTCENC_PROGRAM)
    target_compile_definitions(${t} PRIVATE ORVEL_ASTCENC_BIN="${ORVEL_ASTCENC_PROGRAM}")
  endif()
endforeach()
