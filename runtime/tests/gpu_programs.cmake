# GPU test programs that draw in-process: on lavapipe under the validation layer, like the
# renderer's (orvel_gpu_run).
if(TARGET runtime_box_frame_test)
  target_link_libraries(runtime_box_frame_test PRIVATE ${CMAKE_DL_LIBS})
  target_compile_options(runtime_box_frame_test PRIVATE -Wno-missing-field-initializers)
  orvel_gpu_run(runtime_box_frame_test runtime_box_frame_test "OH_NO_TEX_CACHE=1")
  set_tests_properties(runtime_box_frame_test PROPERTIES TIMEOUT 120)
endif()
