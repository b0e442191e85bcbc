# The panel's CPU picture as --render draws it with OH_RENDER_BENCH: nine cards with
# thumbnails, a toast and a scrolled tab, beside a plain fill and a memcpy of the canvas.
orvel_bench(panel_render SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/panel_render_bench.cpp
  LIBS orvel_switcher)
