# bench_clay_skin: Clay skinning of 20 skins of 10,000 vertices with 4 influences over 100
# joints and a 60-frame clip, on the process pool beside the same records posed one after the
# other, the player's GPU form and the move to the GPU.
orvel_bench(clay_skin SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/clay_skin_bench.cpp LIBS orvel_clay)
