# The compositor-link tests start the test compositor as a child process.
if(TARGET runtime_env_export_test)
  add_dependencies(runtime_env_export_test compositor-peer)
  target_compile_definitions(runtime_env_export_test PRIVATE
    ORVEL_COMPOSITOR_PEER="$<TARGET_FILE:compositor-peer>")
endif()
