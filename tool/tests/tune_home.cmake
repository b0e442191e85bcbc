# tune against the runtime's own benchmark: orvel-home as a child on lavapipe under the
# validation layer, one gpu slot.
if(TARGET tool_tune_home_test)
  set(_tune_home_bin "")
  if(TARGET orvel-home)
    add_dependencies(tool_tune_home_test orvel-home)
    set(_tune_home_bin "$<TARGET_FILE:orvel-home>")
  endif()
  target_compile_definitions(tool_tune_home_test PRIVATE ORVEL_HOME_BIN="${_tune_home_bin}")
  orvel_gpu_run(tool_tune_home_test tool_tune_home_test)
  set_tests_properties(tool_tune_home_test PROPERTIES TIMEOUT 300)
endif()
