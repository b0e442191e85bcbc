# SPIR-V fixtures for the shader tests: every GLSL file of tests/glsl is compiled by glslc at
# build time into <build>/shadertex/spirv_fixtures; spirv-val checks what the tests produce.
find_program(ORVEL_GLSLC glslc REQUIRED)
find_program(ORVEL_SPIRV_VAL spirv-val REQUIRED)

set(spvfix_src "${CMAKE_CURRENT_SOURCE_DIR}/tests/glsl")
set(spvfix_out "${CMAKE_CURRENT_BINARY_DIR}/spirv_fixtures")
file(GLOB spvfix_glsl CONFIGURE_DEPENDS "${spvfix_src}/*.vert" "${spvfix_src}/*.frag")
set(spvfix_outputs)
foreach(spvfix_file ${spvfix_glsl})
  get_filename_component(spvfix_name ${spvfix_file} NAME)
  set(spvfix_spv "${spvfix_out}/${spvfix_name}.spv")
  add_custom_command(
    OUTPUT ${spvfix_spv}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${spvfix_out}
    COMMAND ${ORVEL_GLSLC} --target-env=vulkan1.0 -o ${spvfix_spv} ${spvfix_file}
    DEPENDS ${spvfix_file}
    COMMENT "glslc ${spvfix_name}"
    VERBATIM)
  list(APPEND spvfix_outputs ${spvfix_spv})
endforeach()
add_custom_target(shadertex_spirv_fixtures DEPENDS ${spvfix_outputs})

foreach(spvfix_test shadertex_spv_reflect_test shadertex_spv_fold_test shadertex_material_blocks_test
                    shadertex_spirv_robust_test shadertex_shader_bake_floats_test shadertex_spv_names_test
                    shadertex_rendshad_test shadertex_builtin_programs_test shadertex_shader_bake_test)
  if(TARGET ${spvfix_test})
    add_dependencies(${spvfix_test} shadertex_spirv_fixtures)
    target_compile_definitions(${spvfix_test} PRIVATE
      ORVEL_SPIRV_FIXTURES="${spvfix_out}" ORVEL_SPIRV_VAL="${ORVEL_SPIRV_VAL}")
  endif()
endforeach()

# OH_SPEC_FLOATS and OH_REVERSEZ are read once per process: the tests of the other state run
# the same programs again in a process with the variable set.
if(TARGET shadertex_spv_fold_test)
  add_test(NAME shadertex_spv_fold_test.OH_SPEC_FLOATS_0
           COMMAND shadertex_spv_fold_test --gtest_filter=ProcessEnv.*)
  set_tests_properties(shadertex_spv_fold_test.OH_SPEC_FLOATS_0 PROPERTIES ENVIRONMENT "OH_SPEC_FLOATS=0")
endif()
if(TARGET shadertex_material_blocks_test)
  add_test(NAME shadertex_material_blocks_test.OH_REVERSEZ
           COMMAND shadertex_material_blocks_test --gtest_filter=ProcessEnv.*)
  set_tests_properties(shadertex_material_blocks_test.OH_REVERSEZ PROPERTIES ENVIRONMENT "OH_REVERSEZ=1")
endif()
