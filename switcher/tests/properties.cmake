# The installers stop every orvel-switcher started without arguments, and the command-line
# tests start such copies: neither runs beside other tests that do.
set(ORVEL_TEST_PROPERTIES_switcher_cli_test RESOURCE_LOCK no-arg-programs)
set(ORVEL_TEST_PROPERTIES_switcher_install_test RESOURCE_LOCK no-arg-programs)
# The panels these tests start use the software GPU: the leak checker leaves its driver alone.
set(_switcher_lsan "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/render/tests/lsan.supp:print_suppressions=0")
set(ORVEL_TEST_PROPERTIES_switcher_panel_program_test RESOURCE_LOCK no-arg-programs
  ENVIRONMENT "${_switcher_lsan}")
list(APPEND ORVEL_TEST_PROPERTIES_switcher_cli_test ENVIRONMENT "${_switcher_lsan}")
