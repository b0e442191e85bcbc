# The orvel-home program: main only, everything else is in orvel_runtime.
add_executable(orvel-home "${CMAKE_CURRENT_SOURCE_DIR}/main/main.cpp")
target_link_libraries(orvel-home PRIVATE orvel_runtime)
orvel_warnings(orvel-home)
set_target_properties(orvel-home PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
