# The object edits test uploads meshes in-process: on lavapipe under the validation layer with
# its own layer log, one slot of the gpu resource, like the renderer's GPU tests.
if(TARGET runtime_edits_apply_test)
  target_link_libraries(runtime_edits_apply_test PRIVATE ${CMAKE_DL_LIBS})
  target_compile_options(runtime_edits_apply_test PRIVATE -Wno-missing-field-initializers)
  set(_edits_dir "${CMAKE_CURRENT_BINARY_DIR}/vk/runtime_edits_apply_test")
  file(MAKE_DIRECTORY "${_edits_dir}")
  file(WRITE "${_edits_dir}/vk_layer_settings.txt"
    "khronos_validation.report_flags = error,warn\n"
    "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
    "khronos_validation.log_filename = ${_edits_dir}/validation.log\n")
  set(_edits_env
    "VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation"
    "VK_LAYER_SETTINGS_PATH=${_edits_dir}"
    "LP_NUM_THREADS=3"
    "OH_NO_TEX_CACHE=1"
    "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/render/tests/lsan.supp:print_suppressions=0")
  file(GLOB _edits_icd "/usr/share/vulkan/icd.d/lvp_icd.*.json")
  if(_edits_icd)
    list(GET _edits_icd 0 _edits_first)
    list(APPEND _edits_env "VK_DRIVER_FILES=${_edits_first}")
  endif()
  set_tests_properties(runtime_edits_apply_test PROPERTIES
    ENVIRONMENT "${_edits_env}"
    RESOURCE_GROUPS "gpu:1"
    TIMEOUT 120)
endif()
