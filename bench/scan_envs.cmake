# The environment library's scan of 200 packages with PNG thumbnails, beside stb_image
# decoding the same thumbnails from memory.
orvel_bench(scan_envs SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/scan_envs_bench.cpp LIBS orvel_switcher)
