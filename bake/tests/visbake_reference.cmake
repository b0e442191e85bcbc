# The depth test before clusters, linked into the marks test that compares against it.
if(TARGET bake_visbake_marks_test)
  target_sources(bake_visbake_marks_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/visbake_reference.cpp)
endif()
