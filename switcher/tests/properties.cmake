# The installers stop every orvel-switcher started without arguments, and the command-line
# tests start such copies: neither runs beside other tests that do.
set(ORVEL_TEST_PROPERTIES_switcher_cli_test RESOURCE_LOCK no-arg-programs)
set(ORVEL_TEST_PROPERTIES_switcher_install_test RESOURCE_LOCK no-arg-programs)
set(ORVEL_TEST_PROPERTIES_switcher_panel_program_test RESOURCE_LOCK no-arg-programs)
