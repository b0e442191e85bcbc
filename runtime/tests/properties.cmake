# The installer stops every orvel-home started without arguments: its tests run alone among
# the tests that start such copies.
set(ORVEL_TEST_PROPERTIES_runtime_install_test RESOURCE_LOCK no-arg-programs)
