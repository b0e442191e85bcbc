# The Settings and Debug tabs as --render draws them with OH_RENDER_BENCH, beside the
# Environments tab of nine cards in the same run.
orvel_bench(panel_tabs SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/panel_tabs_bench.cpp
  LIBS orvel_switcher)
