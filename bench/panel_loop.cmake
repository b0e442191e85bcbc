# The panel loop against the simulated SteamVR: CPU time hidden, idle and animating, and the
# overlay texture's upload beside a memcpy of the canvas.
if(TARGET orvel-switcher)
  orvel_bench(panel_loop SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/panel_loop_bench.cpp
    LIBS orvel_switcher)
  add_dependencies(bench_panel_loop orvel-switcher)
  target_compile_definitions(bench_panel_loop PRIVATE
    ORVEL_SWITCHER_EXE="$<TARGET_FILE:orvel-switcher>")
endif()
