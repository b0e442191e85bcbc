# The folder's second library: the animation stream of Clay and glTF homes (anim/stream/).
orvel_check_floors(anim_stream orvel_core orvel_anim orvel_clay orvel_gltf)
file(GLOB orvel_anim_stream_srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/stream/*.cpp")
add_library(orvel_anim_stream STATIC ${orvel_anim_stream_srcs})
orvel_warnings(orvel_anim_stream)
target_include_directories(orvel_anim_stream PUBLIC "${CMAKE_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/generated")
target_link_libraries(orvel_anim_stream PUBLIC orvel_core orvel_anim orvel_clay orvel_gltf)
# Its tests live in anim/stream/tests/ (programs anim_stream_<file base>).
if(ORVEL_BUILD_TESTS AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/stream/tests")
  orvel_tests(anim_stream orvel_anim_stream "${CMAKE_CURRENT_SOURCE_DIR}/stream/tests")
endif()
if(ORVEL_FUZZ AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/stream/tests/fuzz")
  orvel_fuzz_targets(anim_stream orvel_anim_stream "${CMAKE_CURRENT_SOURCE_DIR}/stream/tests/fuzz")
endif()
