# The debug-view, guide and selection stages, compiled to SPIR-V at build time and embedded.
find_program(ORVEL_GLSLC glslc REQUIRED)
set(_ovl_out "${CMAKE_BINARY_DIR}/generated/render")
file(MAKE_DIRECTORY "${_ovl_out}")
set(_ovl_incs)
foreach(_ovl_file debug.vert debug.frag guide.vert guide.frag selection.vert selection.frag)
  string(REPLACE "." "_" _ovl_name "${_ovl_file}")
  set(_ovl_inc "${_ovl_out}/${_ovl_name}.inc")
  add_custom_command(
    OUTPUT "${_ovl_inc}"
    COMMAND ${ORVEL_GLSLC} --target-env=vulkan1.1 -O -mfmt=c
            "${CMAKE_CURRENT_SOURCE_DIR}/shaders/${_ovl_file}" -o "${_ovl_inc}"
    DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/shaders/${_ovl_file}"
    COMMENT "glslc ${_ovl_file}"
    VERBATIM)
  list(APPEND _ovl_incs "${_ovl_inc}")
endforeach()
target_sources(orvel_render PRIVATE ${_ovl_incs})
