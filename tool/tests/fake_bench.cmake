# The stand-in benchmark program that the tune tests start in orvel-home's place.
add_executable(tool_fake_bench "${CMAKE_CURRENT_SOURCE_DIR}/tests/fake_bench/main.cpp")
orvel_warnings(tool_fake_bench)
if(TARGET tool_tune_test)
  add_dependencies(tool_tune_test tool_fake_bench)
  target_compile_definitions(tool_tune_test PRIVATE
    ORVEL_FAKE_BENCH="$<TARGET_FILE:tool_fake_bench>")
endif()
