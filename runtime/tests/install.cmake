# The installer's tests run orvel-home as a program beside the platform's fake SteamVR server.
if(TARGET runtime_install_test)
  add_dependencies(runtime_install_test orvel-home fake-vrserver)
  target_compile_definitions(runtime_install_test PRIVATE
    ORVEL_HOME_EXE="$<TARGET_FILE:orvel-home>"
    ORVEL_FAKE_VRSERVER="$<TARGET_FILE:fake-vrserver>")
endif()
