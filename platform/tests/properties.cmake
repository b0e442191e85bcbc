# The apps test starts a fake "vrserver"; tests that expect SteamVR not to run, or that start or
# stop the programs without arguments, share this one lock.
set(ORVEL_TEST_PROPERTIES_platform_vr_sim_apps_test RESOURCE_LOCK no-arg-programs)
