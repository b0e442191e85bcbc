# A home switch in the running orvel-home against the simulated SteamVR: choice to "loading",
# "loading" to "showing", the logged upload time and late frames, beside a plain loadHslScene
# of the same package in the same run.
if(TARGET orvel-home)
  orvel_bench(home_switch SOURCES home_switch_bench.cpp LIBS orvel_import orvel_package)
  add_dependencies(bench_home_switch orvel-home)
  target_compile_definitions(bench_home_switch PRIVATE
    ORVEL_HOME_EXE="$<TARGET_FILE:orvel-home>")
endif()
