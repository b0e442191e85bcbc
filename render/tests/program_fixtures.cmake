# GLSL programs of the scene-upload tests, compiled by glslc without optimisation so input
# and push-member names survive.
orvel_glsl_fixtures(TARGET render_spirv_fixtures
  GLSL_DIR "${CMAKE_CURRENT_SOURCE_DIR}/tests/glsl"
  OUTPUT_DIR "${CMAKE_CURRENT_BINARY_DIR}/spirv_fixtures"
  TESTS render_scene_upload_test render_frame_test render_streaming_test
    render_export_images_test render_dynamic_test render_overlays_test)
