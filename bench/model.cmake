# Model import of synthesised 1 M-triangle glTF and OBJ files beside assimp's own import.
find_package(assimp QUIET)
if(TARGET orvel_gltf AND assimp_FOUND)
  orvel_bench(model SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/model_bench.cpp LIBS orvel_gltf assimp::assimp)
endif()
