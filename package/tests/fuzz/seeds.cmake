# The seed writer of the package fuzz targets (fuzz builds only): package_fuzz_seeds DIR.
# It is kept out of the fuzz/ output folder, whose every program is run as a target.
add_executable(package_fuzz_seeds ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/make_seeds.cpp)
orvel_warnings(package_fuzz_seeds)
target_link_libraries(package_fuzz_seeds PRIVATE orvel_package)
