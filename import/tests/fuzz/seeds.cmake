# The seed writer of the import fuzz targets (fuzz builds only): import_fuzz_seeds DIR.
# It is kept out of the fuzz/ output folder, whose every program is run as a target.
add_executable(import_fuzz_seeds ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/make_seeds.cpp)
orvel_warnings(import_fuzz_seeds)
target_link_libraries(import_fuzz_seeds PRIVATE orvel_import)
