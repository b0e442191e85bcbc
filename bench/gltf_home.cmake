# bench_gltf_home: a synthesised .ovrscene home APK through GltfLoader::load, beside the zip
# layer's extraction of its entries and assimp's import of the extracted files.
find_package(assimp QUIET)
if(TARGET orvel_gltf AND assimp_FOUND)
  orvel_bench(gltf_home SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gltf_home_bench.cpp LIBS orvel_gltf assimp::assimp)
endif()
