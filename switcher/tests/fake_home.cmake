# The orvel-home stand-in that the supervisor, background-picture and thumbnail tests run.
add_executable(fake-orvel-home ${CMAKE_CURRENT_LIST_DIR}/fake_orvel_home.cpp)
target_link_libraries(fake-orvel-home PRIVATE orvel_stb)
orvel_warnings(fake-orvel-home)
foreach(t switcher_process_test switcher_supervisor_test switcher_background_test
          switcher_thumbs_test switcher_bundles_test
          switcher_cli_test)
  if(TARGET ${t})
    add_dependencies(${t} fake-orvel-home)
    target_compile_definitions(${t} PRIVATE ORVEL_FAKE_HOME="$<TARGET_FILE:fake-orvel-home>")
  endif()
endforeach()
