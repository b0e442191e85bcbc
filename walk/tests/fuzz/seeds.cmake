# The seed writer of the walk fuzz target (fuzz builds only): walk_fuzz_seeds DIR.
# It is kept out of the fuzz/ output folder, whose every program is run as a target.
add_executable(walk_fuzz_seeds ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/make_seeds.cpp)
orvel_warnings(walk_fuzz_seeds)
target_link_libraries(walk_fuzz_seeds PRIVATE orvel_walk)
