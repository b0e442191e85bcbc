# Model import of synthesised 1 M-triangle glTF and OBJ files beside assimp's own import, the
# OBJ through the model reader process beside the same code in-process, and strict against
# lenient JSON parsing of a glTF document.
find_package(assimp QUIET)
if(TARGET orvel_gltf AND assimp_FOUND)
  orvel_bench(model SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/model_bench.cpp
              ${CMAKE_SOURCE_DIR}/gltf/reader/fbx_obj_read.cpp ${CMAKE_SOURCE_DIR}/gltf/reader/fbx_slots.cpp LIBS orvel_gltf assimp::assimp)
endif()
