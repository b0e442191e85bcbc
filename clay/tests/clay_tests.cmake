# The material step's once-per-process switches are tested in a process started with them set.
if(TARGET clay_material_env_test)
  add_test(NAME clay_material_env_test.QMB_SWITCHES
           COMMAND clay_material_env_test --gtest_filter=ProcessEnv.*)
  set_tests_properties(clay_material_env_test.QMB_SWITCHES PROPERTIES
    ENVIRONMENT "QMB_LMGAIN=2;QMB_LMDBG=1;QMB_FOGDBG=1;QMB_VATDBG=1")
endif()
