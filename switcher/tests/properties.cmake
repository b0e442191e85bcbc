# The installers stop every orvel-switcher started without arguments, and the command-line
# tests start such copies: neither runs beside other tests that do.
set(ORVEL_TEST_PROPERTIES_switcher_cli_test RESOURCE_LOCK no-arg-programs)
set(ORVEL_TEST_PROPERTIES_switcher_install_test RESOURCE_LOCK no-arg-programs)
# These start an `orvel-home --system` (the fake runtime), which supervisors adopt and signal.
set(ORVEL_TEST_PROPERTIES_switcher_process_test RESOURCE_LOCK no-arg-programs)
set(ORVEL_TEST_PROPERTIES_switcher_supervisor_test RESOURCE_LOCK no-arg-programs)
set(ORVEL_TEST_PROPERTIES_switcher_panel_program_test RESOURCE_LOCK no-arg-programs)
