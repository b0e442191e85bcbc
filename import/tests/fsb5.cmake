# The rebuild tests decode with libvorbisfile and read the sample sounds with stb_vorbis.
pkg_check_modules(VORBISFILE REQUIRED IMPORTED_TARGET vorbisfile)
target_link_libraries(import_fsb5_test PRIVATE PkgConfig::VORBISFILE orvel_stb)
