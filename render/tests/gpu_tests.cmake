# The GPU test programs run on lavapipe under the Khronos validation layer, each with its own
# layer settings logging errors and warnings to its own file (the program fails when anything
# was logged), one slot of the gpu resource (render/tests/gpu_resources.json, 4 slots) and
# three rasteriser threads (orvel_gpu_run, cmake/orvel.cmake).

foreach(_gpu_prog device_test memory_test targets_test textures_test scene_upload_test
    frame_test streaming_test export_images_test dynamic_test overlays_test)
  set(_gpu_exe render_${_gpu_prog})
  if(NOT TARGET ${_gpu_exe})
    continue()
  endif()
  target_link_libraries(${_gpu_exe} PRIVATE ${CMAKE_DL_LIBS})
  target_compile_options(${_gpu_exe} PRIVATE -Wno-missing-field-initializers)
  # Nothing here is about the texture cache: nothing is queued for its background encodes.
  orvel_gpu_run(${_gpu_exe} ${_gpu_exe} "OH_NO_TEX_CACHE=1")
endforeach()
# OH_SPEC_LIMIT and OH_SPEC_ONLY are read once per process: their tests run the program
# again with one of them set.
if(TARGET render_scene_upload_test)
  orvel_gpu_run(render_scene_upload_test render_scene_upload_test.OH_SPEC_LIMIT
    "OH_SPEC_LIMIT=0" "GTEST_FILTER=SceneUpload.SpecLimit*")
  orvel_gpu_run(render_scene_upload_test render_scene_upload_test.OH_SPEC_ONLY
    "OH_SPEC_ONLY=nowhere" "GTEST_FILTER=SceneUpload.SpecOnly*")
endif()
if(TARGET render_logic_test)
  target_compile_options(render_logic_test PRIVATE -Wno-missing-field-initializers)
endif()
# Streaming switches are read once per process.
if(TARGET render_streaming_test)
  orvel_gpu_run(render_streaming_test render_streaming_test.OH_NO_STREAM
    "OH_NO_STREAM=1" "OH_NO_TEX_CACHE=1" "GTEST_FILTER=Streaming.NoStream*")
endif()
# OH_NO_DYN_SKIP is read once per process.
if(TARGET render_dynamic_test)
  orvel_gpu_run(render_dynamic_test render_dynamic_test.OH_NO_DYN_SKIP
    "OH_NO_DYN_SKIP=1" "OH_NO_TEX_CACHE=1" "GTEST_FILTER=DynamicMesh.NoSkip*")
endif()
