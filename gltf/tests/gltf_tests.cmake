# The animation's once-per-process switches are tested in a process started with them set.
if(TARGET gltf_gltf_anim_test)
  add_test(NAME gltf_gltf_anim_test.QMB_SWITCHES
           COMMAND gltf_gltf_anim_test --gtest_filter=ProcessEnv.*)
  set_tests_properties(gltf_gltf_anim_test.QMB_SWITCHES PROPERTIES
    ENVIRONMENT "QMB_REANCHOR=1.5,x,-2;QMB_GLTF_GLOBALLOOP=1;QMB_SKINDBG=1;QMB_JMDBG=1")
endif()

# The model reader stand-in of the reader-process tests, beside the test program.
add_executable(gltf_fake_reader "${CMAKE_CURRENT_SOURCE_DIR}/tests/fake_reader/main.cpp")
target_link_libraries(gltf_fake_reader PRIVATE orvel_gltf)
orvel_warnings(gltf_fake_reader)
# The reader-process test compares the child's reads with the same code run in-process.
if(TARGET gltf_model_reader_test)
  add_dependencies(gltf_model_reader_test gltf_fake_reader)
  target_sources(gltf_model_reader_test PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/reader/fbx_obj_read.cpp"
                                                "${CMAKE_CURRENT_SOURCE_DIR}/reader/fbx_slots.cpp")
  find_package(assimp REQUIRED)
  target_link_libraries(gltf_model_reader_test PRIVATE assimp::assimp)
  target_compile_definitions(gltf_model_reader_test PRIVATE
    ORVEL_FAKE_READER="$<TARGET_FILE:gltf_fake_reader>")
endif()
