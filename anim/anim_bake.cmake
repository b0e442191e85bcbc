# The folder's second library: the animation stream of Clay and glTF homes (anim/bake/).
orvel_check_floors(anim_bake orvel_core orvel_anim orvel_clay orvel_gltf)
file(GLOB orvel_anim_bake_srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/bake/*.cpp")
add_library(orvel_anim_bake STATIC ${orvel_anim_bake_srcs})
orvel_warnings(orvel_anim_bake)
target_include_directories(orvel_anim_bake PUBLIC "${CMAKE_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/generated")
target_link_libraries(orvel_anim_bake PUBLIC orvel_core orvel_anim orvel_clay orvel_gltf)
# Its tests live in anim/bake/tests/ (programs anim_bake_<file base>).
if(ORVEL_BUILD_TESTS AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/bake/tests")
  orvel_tests(anim_bake orvel_anim_bake "${CMAKE_CURRENT_SOURCE_DIR}/bake/tests")
endif()
if(ORVEL_FUZZ AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/bake/tests/fuzz")
  orvel_fuzz_targets(anim_bake orvel_anim_bake "${CMAKE_CURRENT_SOURCE_DIR}/bake/tests/fuzz")
endif()
