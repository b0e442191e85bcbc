# The helper process that the operating-system helper tests start, find, stop and restart.
add_executable(core_os_helper "${CMAKE_CURRENT_SOURCE_DIR}/tests/os_helper.cpp")
target_link_libraries(core_os_helper PRIVATE orvel_core)
orvel_warnings(core_os_helper)
add_dependencies(core_homeos_test core_os_helper)
target_compile_definitions(core_homeos_test PRIVATE ORVEL_OS_HELPER="$<TARGET_FILE:core_os_helper>")
