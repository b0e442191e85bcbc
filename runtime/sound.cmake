# Sound playback links SDL2 (devices), libsndfile (WAV, FLAC, MP3), opusfile, libogg (the
# Vorbis comment check) and stb_vorbis.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ORVEL_SOUND REQUIRED IMPORTED_TARGET sdl2 sndfile opusfile ogg)
target_link_libraries(orvel_runtime PUBLIC PkgConfig::ORVEL_SOUND orvel_stb)
