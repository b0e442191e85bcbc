# GPU test programs that draw in-process: on lavapipe under the validation layer with their own
# layer log, one slot of the gpu resource, like the renderer's (render/tests/gpu_tests.cmake).
if(TARGET runtime_box_frame_test)
  target_link_libraries(runtime_box_frame_test PRIVATE ${CMAKE_DL_LIBS})
  target_compile_options(runtime_box_frame_test PRIVATE -Wno-missing-field-initializers)
  set(_box_dir "${CMAKE_CURRENT_BINARY_DIR}/vk/runtime_box_frame_test")
  file(MAKE_DIRECTORY "${_box_dir}")
  file(WRITE "${_box_dir}/vk_layer_settings.txt"
    "khronos_validation.report_flags = error,warn\n"
    "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
    "khronos_validation.log_filename = ${_box_dir}/validation.log\n")
  set(_box_env
    "VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation"
    "VK_LAYER_SETTINGS_PATH=${_box_dir}"
    "LP_NUM_THREADS=3"
    "OH_NO_TEX_CACHE=1"
    "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/render/tests/lsan.supp:print_suppressions=0")
  file(GLOB _box_icd "/usr/share/vulkan/icd.d/lvp_icd.*.json")
  if(_box_icd)
    list(GET _box_icd 0 _box_first)
    list(APPEND _box_env "VK_DRIVER_FILES=${_box_first}")
  endif()
  set_tests_properties(runtime_box_frame_test PROPERTIES
    ENVIRONMENT "${_box_env}"
    RESOURCE_GROUPS "gpu:1"
    TIMEOUT 120)
endif()
