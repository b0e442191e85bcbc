# Compiles the built-in programs' GLSL to SPIR-V at build time and embeds the words in
# orvel_shadertex. Without -O: optimisation would strip the debug names the rest of the
# pipeline looks resources up by, and drop the declared-but-unread vertex colour input.
find_program(ORVEL_GLSLC glslc REQUIRED)

set(_builtin_src "${CMAKE_CURRENT_SOURCE_DIR}/builtin")
set(_builtin_out "${CMAKE_BINARY_DIR}/generated/shadertex/builtin")
file(MAKE_DIRECTORY "${_builtin_out}")

# name | source | extra glslc arguments
set(_builtin_modules
  "clay_vert|clay.vert|"
  "clay_skinned_vert|clay.vert|-DSKINNED"
  "clay_frag|clay.frag|"
  "clay_frag_cutout|clay.frag|-DCUTOUT")

set(_builtin_incs)
foreach(_bp_entry ${_builtin_modules})
  string(REPLACE "|" ";" _bp_parts "${_bp_entry}")
  list(GET _bp_parts 0 _bp_name)
  list(GET _bp_parts 1 _bp_src)
  list(LENGTH _bp_parts _bp_n)
  set(_bp_defs)
  if(_bp_n GREATER 2)
    list(GET _bp_parts 2 _bp_defs)
  endif()
  set(_bp_out "${_builtin_out}/${_bp_name}.inc")
  add_custom_command(
    OUTPUT "${_bp_out}"
    COMMAND ${ORVEL_GLSLC} --target-env=vulkan1.0 -mfmt=c ${_bp_defs} "${_builtin_src}/${_bp_src}" -o "${_bp_out}"
    DEPENDS "${_builtin_src}/${_bp_src}"
    COMMENT "glslc ${_bp_src} ${_bp_defs}"
    VERBATIM)
  list(APPEND _builtin_incs "${_bp_out}")
endforeach()

target_sources(orvel_shadertex PRIVATE ${_builtin_incs})
