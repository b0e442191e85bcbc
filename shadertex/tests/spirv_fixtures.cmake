# SPIR-V fixtures for the shader tests: every GLSL file of tests/glsl is compiled by glslc at
# build time into <build>/shadertex/spirv_fixtures; spirv-val checks what the tests produce.
orvel_glsl_fixtures(TARGET shadertex_spirv_fixtures
  GLSL_DIR "${CMAKE_CURRENT_SOURCE_DIR}/tests/glsl"
  OUTPUT_DIR "${CMAKE_CURRENT_BINARY_DIR}/spirv_fixtures"
  TESTS shadertex_spv_reflect_test shadertex_spv_fold_test shadertex_material_blocks_test
        shadertex_spirv_robust_test shadertex_shader_bake_floats_test shadertex_spv_names_test
        shadertex_rendshad_test shadertex_builtin_programs_test shadertex_shader_bake_test
  # Its texture arrays of eight and nine levels test the reflection's depth limit.
  QUIET names.frag)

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
