# The fake SteamVR server process tests start so that the installers find SteamVR running.
add_executable(fake-vrserver ${CMAKE_CURRENT_LIST_DIR}/fake_vrserver.cpp)
orvel_warnings(fake-vrserver)
if(TARGET platform_vr_sim_apps_test)
  add_dependencies(platform_vr_sim_apps_test fake-vrserver)
  target_compile_definitions(platform_vr_sim_apps_test PRIVATE
    ORVEL_FAKE_VRSERVER="$<TARGET_FILE:fake-vrserver>")
endif()
