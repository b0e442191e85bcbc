# The system-mode link test draws on lavapipe in-process (orvel_gpu_run) and publishes to the
# test compositor.
if(TARGET runtime_system_link_test)
  add_dependencies(runtime_system_link_test compositor-peer)
  target_compile_definitions(runtime_system_link_test PRIVATE
    ORVEL_COMPOSITOR_PEER="$<TARGET_FILE:compositor-peer>")
  target_link_libraries(runtime_system_link_test PRIVATE ${CMAKE_DL_LIBS})
  target_compile_options(runtime_system_link_test PRIVATE -Wno-missing-field-initializers)
  orvel_gpu_run(runtime_system_link_test runtime_system_link_test "OH_NO_TEX_CACHE=1")
  set_tests_properties(runtime_system_link_test PROPERTIES TIMEOUT 120)
  # Runs beside no test that starts or supervises an orvel-home --system.
  set_tests_properties(runtime_system_link_test PROPERTIES RESOURCE_LOCK "no-arg-programs")
endif()
