# The apps test starts a fake "vrserver": tests that expect SteamVR not to run take this lock.
set(ORVEL_TEST_PROPERTIES_platform_vr_sim_apps_test RESOURCE_LOCK vrserver)
