# The system-mode link test draws on lavapipe in-process under the validation layer (its own
# layer log, one slot of the gpu resource) and publishes to the test compositor.
if(TARGET runtime_system_link_test)
  add_dependencies(runtime_system_link_test compositor-peer)
  target_compile_definitions(runtime_system_link_test PRIVATE
    ORVEL_COMPOSITOR_PEER="$<TARGET_FILE:compositor-peer>")
  target_link_libraries(runtime_system_link_test PRIVATE ${CMAKE_DL_LIBS})
  target_compile_options(runtime_system_link_test PRIVATE -Wno-missing-field-initializers)
  set(_sl_dir "${CMAKE_CURRENT_BINARY_DIR}/vk/runtime_system_link_test")
  file(MAKE_DIRECTORY "${_sl_dir}")
  file(WRITE "${_sl_dir}/vk_layer_settings.txt"
    "khronos_validation.report_flags = error,warn\n"
    "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
    "khronos_validation.log_filename = ${_sl_dir}/validation.log\n")
  set(_sl_env
    "VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation"
    "VK_LAYER_SETTINGS_PATH=${_sl_dir}"
    "LP_NUM_THREADS=3"
    "OH_NO_TEX_CACHE=1"
    "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/render/tests/lsan.supp:print_suppressions=0")
  file(GLOB _sl_icd "/usr/share/vulkan/icd.d/lvp_icd.*.json")
  if(_sl_icd)
    list(GET _sl_icd 0 _sl_first)
    list(APPEND _sl_env "VK_DRIVER_FILES=${_sl_first}")
  endif()
  set_tests_properties(runtime_system_link_test PROPERTIES
    ENVIRONMENT "${_sl_env}"
    RESOURCE_GROUPS "gpu:1"
    TIMEOUT 120)
endif()
