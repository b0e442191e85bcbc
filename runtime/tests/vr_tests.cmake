# The VR session, home and snapshot tests run orvel-home as a child process on lavapipe under
# the validation layer, one gpu slot each, like the renderer's GPU tests. Those that start it
# without arguments share the lock "no-arg-programs", since other programs stop such copies.
foreach(_vr_prog vr_session_test vr_home_test snapshot_test)
  set(_vr_exe runtime_${_vr_prog})
  if(NOT TARGET ${_vr_exe})
    continue()
  endif()
  add_dependencies(${_vr_exe} orvel-home)
  target_compile_definitions(${_vr_exe} PRIVATE ORVEL_HOME_EXE="$<TARGET_FILE:orvel-home>")
  target_link_libraries(${_vr_exe} PRIVATE util)
  set(_vr_dir "${CMAKE_CURRENT_BINARY_DIR}/vk/${_vr_exe}")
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
  set_tests_properties(${_vr_exe} PROPERTIES
    ENVIRONMENT "${_vr_env}"
    RESOURCE_GROUPS "gpu:1"
    TIMEOUT 240)
  if(_vr_prog STREQUAL "vr_session_test")
    set_tests_properties(${_vr_exe} PROPERTIES TIMEOUT 120)
  endif()
  if(NOT _vr_prog STREQUAL "snapshot_test")
    set_tests_properties(${_vr_exe} PROPERTIES RESOURCE_LOCK "no-arg-programs")
  endif()
endforeach()
