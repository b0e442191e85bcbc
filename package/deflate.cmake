# libdeflate: the raw-deflate fast path of the scene-archive cache.
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
target_link_libraries(orvel_package PUBLIC PkgConfig::LIBDEFLATE)
