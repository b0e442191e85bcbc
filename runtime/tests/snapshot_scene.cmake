# The in-process snapshot tests draw with the renderer tests' GLSL programs, compiled here.
orvel_glsl_fixtures(TARGET runtime_spirv_fixtures
  GLSL_DIR "${CMAKE_SOURCE_DIR}/render/tests/glsl"
  OUTPUT_DIR "${CMAKE_CURRENT_BINARY_DIR}/spirv_fixtures"
  TESTS runtime_snapshot_scene_test)
