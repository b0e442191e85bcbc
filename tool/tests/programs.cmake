# The program tests run the built oenv-tool and orvel-home.
if(TARGET tool_tool_program_test)
  add_dependencies(tool_tool_program_test oenv-tool)
  set(home_bin "")
  if(TARGET orvel-home)
    add_dependencies(tool_tool_program_test orvel-home)
    set(home_bin "$<TARGET_FILE:orvel-home>")
  endif()
  target_compile_definitions(tool_tool_program_test PRIVATE
    ORVEL_TOOL_BIN="$<TARGET_FILE:oenv-tool>" ORVEL_HOME_BIN="${home_bin}")
  target_link_libraries(tool_tool_program_test PRIVATE util)
endif()
