# The tests that run orvel-switcher as a program (with the platform's fake SteamVR server), and
# the deletion self-test as a CTest of its own.
foreach(t switcher_cli_test switcher_install_test switcher_render_cli_test
    switcher_panel_program_test)
  if(TARGET ${t})
    add_dependencies(${t} orvel-switcher fake-vrserver)
    target_compile_definitions(${t} PRIVATE
      ORVEL_SWITCHER_BIN="$<TARGET_FILE:orvel-switcher>"
      ORVEL_FAKE_VRSERVER="$<TARGET_FILE:fake-vrserver>")
  endif()
endforeach()

# A fresh scratch folder each run: 31 "ok" lines and status 0.
add_test(NAME switcher_test_delete_program
  COMMAND sh -c "rm -rf \"$2\"; out=$(env -u ORVEL_HOME_ROOT -u ORVEL_HOME_ENVS \"$1\" --test-delete \"$2\"); rc=$?; printf '%s\\n' \"$out\"; [ $rc -eq 0 ] && [ $(printf '%s\\n' \"$out\" | grep -c '^ok  ') -eq 31 ]"
    sh $<TARGET_FILE:orvel-switcher> "${CMAKE_CURRENT_BINARY_DIR}/test-delete-scratch")
