# The seed writer of the bake fuzz target (fuzz builds only): bake_fuzz_seeds DIR.
# It is kept out of the fuzz/ output folder, whose every program is run as a target.
add_executable(bake_fuzz_seeds ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/make_seeds.cpp)
orvel_warnings(bake_fuzz_seeds)
target_link_libraries(bake_fuzz_seeds PRIVATE orvel_bake)
