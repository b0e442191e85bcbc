# GPU test programs that draw in-process: on lavapipe under the validation layer, like the
# renderer's (orvel_gpu_run).
foreach(_gpu_exe runtime_box_frame_test runtime_edits_apply_test runtime_snapshot_scene_test)
  if(NOT TARGET ${_gpu_exe})
    continue()
  endif()
  target_link_libraries(${_gpu_exe} PRIVATE ${CMAKE_DL_LIBS})
  target_compile_options(${_gpu_exe} PRIVATE -Wno-missing-field-initializers)
  orvel_gpu_run(${_gpu_exe} ${_gpu_exe} "OH_NO_TEX_CACHE=1")
  set_tests_properties(${_gpu_exe} PROPERTIES TIMEOUT 120)
endforeach()
