# The orvel-switcher program: main only, everything else is in orvel_switcher.
add_executable(orvel-switcher "${CMAKE_CURRENT_SOURCE_DIR}/main/main.cpp")
target_link_libraries(orvel-switcher PRIVATE orvel_switcher)
orvel_warnings(orvel-switcher)
set_target_properties(orvel-switcher PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
