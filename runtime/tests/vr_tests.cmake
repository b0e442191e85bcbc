# The VR session, home and snapshot tests run orvel-home as a child process on lavapipe under
# the validation layer, one gpu slot each, like the renderer's GPU tests. Those that start it
# without arguments share the lock "no-arg-programs", since other programs stop such copies.
foreach(_vr_prog vr_session_test vr_system_test vr_home_test vr_walk_test vr_edits_test snapshot_test
    vr_governor_test panorama_run_test bench_run_test)
  set(_vr_exe runtime_${_vr_prog})
  if(NOT TARGET ${_vr_exe})
    continue()
  endif()
  add_dependencies(${_vr_exe} orvel-home)
  target_compile_definitions(${_vr_exe} PRIVATE ORVEL_HOME_EXE="$<TARGET_FILE:orvel-home>")
  target_link_libraries(${_vr_exe} PRIVATE util)
  orvel_gpu_run(${_vr_exe} ${_vr_exe})
  set_tests_properties(${_vr_exe} PROPERTIES TIMEOUT 240)
  if(_vr_prog STREQUAL "vr_governor_test")
    add_dependencies(${_vr_exe} compositor-peer)
    target_compile_definitions(${_vr_exe} PRIVATE
      ORVEL_COMPOSITOR_PEER="$<TARGET_FILE:compositor-peer>")
  endif()
  if(_vr_prog STREQUAL "vr_system_test")
    add_dependencies(${_vr_exe} compositor-peer)
    target_compile_definitions(${_vr_exe} PRIVATE
      ORVEL_COMPOSITOR_PEER="$<TARGET_FILE:compositor-peer>")
  endif()
  if(_vr_prog STREQUAL "vr_session_test")
    set_tests_properties(${_vr_exe} PROPERTIES TIMEOUT 120)
    # The system-mode runs publish to the test compositor.
    add_dependencies(${_vr_exe} compositor-peer)
    target_compile_definitions(${_vr_exe} PRIVATE
      ORVEL_COMPOSITOR_PEER="$<TARGET_FILE:compositor-peer>")
  endif()
  if(NOT _vr_prog MATCHES "^(snapshot|panorama_run|bench_run)_test$")
    set_tests_properties(${_vr_exe} PROPERTIES RESOURCE_LOCK "no-arg-programs")
  endif()
endforeach()
