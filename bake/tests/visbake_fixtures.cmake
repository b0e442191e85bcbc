# Shader modules for the shader tests: the GLSL files of tests/visbake_glsl through glslc and
# the assembly files of tests/visbake_asm through spirv-as, both at build time into
# <build>/bake/visbake_spirv.
set(visbake_spirv_dir "${CMAKE_CURRENT_BINARY_DIR}/visbake_spirv")
orvel_glsl_fixtures(TARGET bake_visbake_glsl
  GLSL_DIR "${CMAKE_CURRENT_SOURCE_DIR}/tests/visbake_glsl"
  OUTPUT_DIR "${visbake_spirv_dir}"
  TESTS bake_visbake_shaders_test)

find_program(ORVEL_SPIRV_AS spirv-as REQUIRED)
file(GLOB visbake_asm CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/visbake_asm/*.spvasm")
set(visbake_asm_outputs)
foreach(file ${visbake_asm})
  get_filename_component(base ${file} NAME)
  set(spv "${visbake_spirv_dir}/${base}.spv")
  add_custom_command(
    OUTPUT ${spv}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${visbake_spirv_dir}
    COMMAND ${ORVEL_SPIRV_AS} --target-env spv1.6 -o ${spv} ${file}
    DEPENDS ${file}
    COMMENT "spirv-as ${base}"
    VERBATIM)
  list(APPEND visbake_asm_outputs ${spv})
endforeach()
add_custom_target(bake_visbake_asm DEPENDS ${visbake_asm_outputs})
if(TARGET bake_visbake_shaders_test)
  add_dependencies(bake_visbake_shaders_test bake_visbake_asm)
endif()
