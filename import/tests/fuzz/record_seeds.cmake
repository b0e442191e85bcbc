# The seed writer of the home record fuzz targets (fuzz builds only): import_record_seeds DIR.
# It is kept out of the fuzz/ output folder, whose every program is run as a target. The
# texture test helpers it shares with the tests name the test folders.
add_executable(import_record_seeds ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/make_record_seeds.cpp)
orvel_warnings(import_record_seeds)
target_link_libraries(import_record_seeds PRIVATE orvel_import)
target_compile_definitions(import_record_seeds PRIVATE ORVEL_SHARED_DIR="${ORVEL_SHARED_DIR}"
  ORVEL_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
