# bench_gltf_pose: a synthesised animated glTF home posed frame after frame with the player's
# playing flag set, beside a plain copy of the same positions.
if(TARGET orvel_gltf)
  orvel_bench(gltf_pose SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gltf_pose_bench.cpp LIBS orvel_gltf)
endif()
