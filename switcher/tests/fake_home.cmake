# The orvel-home stand-in that the supervisor, background-picture and thumbnail tests run.
add_executable(fake-orvel-home ${CMAKE_CURRENT_LIST_DIR}/fake_orvel_home.cpp)
target_link_libraries(fake-orvel-home PRIVATE orvel_stb)
orvel_warnings(fake-orvel-home)
foreach(t switcher_process_test switcher_supervisor_test switcher_background_test
          switcher_thumbs_test switcher_bundles_test
          switcher_cli_test)
  if(TARGET ${t})
    add_dependencies(${t} fake-orvel-home)
    target_compile_definitions(${t} PRIVATE ORVEL_FAKE_HOME="$<TARGET_FILE:fake-orvel-home>")
  endif()
endforeach()
# The real runtime's runs on lavapipe.
if(TARGET switcher_real_runtime_test)
  add_dependencies(switcher_real_runtime_test orvel-home)
  target_compile_definitions(switcher_real_runtime_test PRIVATE
    ORVEL_HOME_EXE="$<TARGET_FILE:orvel-home>" ORVEL_FAKE_HOME="$<TARGET_FILE:fake-orvel-home>")
  orvel_gpu_run(switcher_real_runtime_test switcher_real_runtime_test)
  set_tests_properties(switcher_real_runtime_test PROPERTIES TIMEOUT 300)
endif()
