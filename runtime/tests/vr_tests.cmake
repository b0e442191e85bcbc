# The VR session tests run orvel-home as a child process on lavapipe under the validation
# layer, one gpu slot each, like the renderer's GPU tests.
if(TARGET runtime_vr_session_test)
  add_dependencies(runtime_vr_session_test orvel-home)
  target_compile_definitions(runtime_vr_session_test PRIVATE
    ORVEL_HOME_EXE="$<TARGET_FILE:orvel-home>")
  target_link_libraries(runtime_vr_session_test PRIVATE util)
  set(_vr_dir "${CMAKE_CURRENT_BINARY_DIR}/vk/runtime_vr_session_test")
  file(MAKE_DIRECTORY "${_vr_dir}")
  file(WRITE "${_vr_dir}/vk_layer_settings.txt"
    "khronos_validation.report_flags = error,warn\n"
    "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
    "khronos_validation.log_filename = ${_vr_dir}/validation.log\n")
  set(_vr_env
    "VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation"
    "VK_LAYER_SETTINGS_PATH=${_vr_dir}"
    "LP_NUM_THREADS=3"
    "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/render/tests/lsan.supp:print_suppressions=0")
  file(GLOB _vr_icd "/usr/share/vulkan/icd.d/lvp_icd.*.json")
  if(_vr_icd)
    list(GET _vr_icd 0 _vr_first)
    list(APPEND _vr_env "VK_DRIVER_FILES=${_vr_first}")
  endif()
  set_tests_properties(runtime_vr_session_test PROPERTIES
    ENVIRONMENT "${_vr_env}"
    RESOURCE_GROUPS "gpu:1"
    TIMEOUT 120)
endif()
