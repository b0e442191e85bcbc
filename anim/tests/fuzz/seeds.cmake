# The seed writer of the compressed rig clip fuzz target (fuzz builds only): anim_fuzz_seeds
# DIR. It is kept out of the fuzz/ output folder, whose every program is run as a target.
add_executable(anim_fuzz_seeds ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/make_seeds.cpp)
orvel_warnings(anim_fuzz_seeds)
target_link_libraries(anim_fuzz_seeds PRIVATE orvel_anim)
