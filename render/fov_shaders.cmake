# The smooth-foveation pass's two stages, compiled to SPIR-V 1.3 at build time and embedded.
find_program(ORVEL_GLSLC glslc REQUIRED)
set(_fov_out "${CMAKE_BINARY_DIR}/generated/render")
file(MAKE_DIRECTORY "${_fov_out}")
set(_fov_incs)
foreach(_fov_stage vert frag)
  set(_fov_inc "${_fov_out}/fov_${_fov_stage}.inc")
  add_custom_command(
    OUTPUT "${_fov_inc}"
    COMMAND ${ORVEL_GLSLC} --target-env=vulkan1.1 -O -mfmt=c
            "${CMAKE_CURRENT_SOURCE_DIR}/shaders/fov.${_fov_stage}" -o "${_fov_inc}"
    DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/shaders/fov.${_fov_stage}"
    COMMENT "glslc fov.${_fov_stage}"
    VERBATIM)
  list(APPEND _fov_incs "${_fov_inc}")
endforeach()
target_sources(orvel_render PRIVATE ${_fov_incs})
