# The material step's once-per-process switches are tested in a process started with them set.
if(TARGET clay_material_env_test)
  add_test(NAME clay_material_env_test.QMB_SWITCHES
           COMMAND clay_material_env_test --gtest_filter=ProcessEnv.*)
  set_tests_properties(clay_material_env_test.QMB_SWITCHES PROPERTIES
    ENVIRONMENT "QMB_LMGAIN=2;QMB_LMDBG=1;QMB_FOGDBG=1;QMB_VATDBG=1")
endif()

# The seed writer of the Clay fuzz targets: clay_fuzz_seeds DIR.
add_executable(clay_fuzz_seeds ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/make_seeds.cpp)
target_link_libraries(clay_fuzz_seeds PRIVATE orvel_clay orvel_testing)
orvel_warnings(clay_fuzz_seeds)

# Playback's once-per-process switches, likewise.
if(TARGET clay_anim_env_test)
  add_test(NAME clay_anim_env_test.QMB_SWITCHES
           COMMAND clay_anim_env_test --gtest_filter=ProcessEnv.*)
  set_tests_properties(clay_anim_env_test.QMB_SWITCHES PROPERTIES
    ENVIRONMENT "QMB_LEGACYANIM=1;QMB_FLIPSLOW=2;QMB_MATDBG=1;QMB_BIRDDBG=1")
endif()

# The skin reader's once-per-process switches, likewise.
if(TARGET clay_skin_env_test)
  add_test(NAME clay_skin_env_test.QMB_SWITCHES
           COMMAND clay_skin_env_test --gtest_filter=ProcessEnv.*)
  set_tests_properties(clay_skin_env_test.QMB_SWITCHES PROPERTIES
    ENVIRONMENT "QMB_NOVFLIP=1;QMB_SKINCLIP_NAMEMAP=1")
endif()
