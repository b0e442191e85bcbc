# The animation's once-per-process switches are tested in a process started with them set.
if(TARGET gltf_gltf_anim_test)
  add_test(NAME gltf_gltf_anim_test.QMB_SWITCHES
           COMMAND gltf_gltf_anim_test --gtest_filter=ProcessEnv.*)
  set_tests_properties(gltf_gltf_anim_test.QMB_SWITCHES PROPERTIES
    ENVIRONMENT "QMB_REANCHOR=1.5,x,-2;QMB_GLTF_GLOBALLOOP=1;QMB_SKINDBG=1;QMB_JMDBG=1")
endif()
