# bench_sound: the runtime's sound decoding beside each format's library decoding the same bytes
# plainly (libsndfile, stb_vorbis, opusfile), and the playback callback beside a memcpy.
orvel_bench(sound SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sound_bench.cpp LIBS orvel_runtime)
