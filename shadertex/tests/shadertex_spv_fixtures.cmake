# SPIR-V modules for the shader tests, compiled from tests/glsl at build time into
# <build>/shadertex/test_spv, and spirv-val for the tests that validate what they produce.
find_program(ORVEL_GLSLC glslc REQUIRED)
find_program(ORVEL_SPIRV_VAL spirv-val REQUIRED)

set(_st_glsl "${CMAKE_CURRENT_SOURCE_DIR}/tests/glsl")
set(_st_out "${CMAKE_CURRENT_BINARY_DIR}/test_spv")
file(MAKE_DIRECTORY "${_st_out}")
file(GLOB _st_sources CONFIGURE_DEPENDS "${_st_glsl}/*.vert" "${_st_glsl}/*.frag")
set(_st_spv)
foreach(_st_src ${_st_sources})
  get_filename_component(_st_file ${_st_src} NAME)
  add_custom_command(
    OUTPUT "${_st_out}/${_st_file}.spv"
    COMMAND ${ORVEL_GLSLC} --target-env=vulkan1.0 "${_st_src}" -o "${_st_out}/${_st_file}.spv"
    DEPENDS "${_st_src}"
    COMMENT "glslc (test) ${_st_file}"
    VERBATIM)
  list(APPEND _st_spv "${_st_out}/${_st_file}.spv")
endforeach()
add_custom_target(shadertex_test_spv DEPENDS ${_st_spv})

foreach(_st_test shadertex_shader_bake_floats_test shadertex_spv_names_test shadertex_rendshad_test shadertex_builtin_programs_test shadertex_shader_bake_test)
  if(TARGET ${_st_test})
    add_dependencies(${_st_test} shadertex_test_spv)
    target_compile_definitions(${_st_test} PRIVATE ORVEL_SPIRV_VAL="${ORVEL_SPIRV_VAL}")
  endif()
endforeach()
