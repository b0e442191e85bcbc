# The model reader program: FBX and OBJ files are read by assimp in this program's process,
# started by the model importer (gltf/model_reader.cpp), never inside the packer's or the
# runtime's. Its main and the assimp code live in reader/, which the folder's library does not
# glob; it goes beside the other programs, where the importer looks for it.
find_package(assimp REQUIRED)
add_executable(orvel-model-reader "${CMAKE_CURRENT_SOURCE_DIR}/reader/main.cpp"
                                  "${CMAKE_CURRENT_SOURCE_DIR}/reader/fbx_obj_read.cpp"
                                  "${CMAKE_CURRENT_SOURCE_DIR}/reader/fbx_slots.cpp")
target_link_libraries(orvel-model-reader PRIVATE orvel_gltf assimp::assimp)
orvel_warnings(orvel-model-reader)
set_target_properties(orvel-model-reader PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
# The programs that import models need it built beside them (test programs: cmake/orvel.cmake).
function(orvel_model_reader_users)
  foreach(t oenv-tool orvel-home orvel-switcher bench_model)
    if(TARGET ${t})
      add_dependencies(${t} orvel-model-reader)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL orvel_model_reader_users)
