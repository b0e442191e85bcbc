# tune's own cost of one trial beside starting /bin/true the same way, and the settings
# command on a 1 GiB package beside cp of it.
orvel_bench(tune SOURCES tune_bench.cpp LIBS orvel_tool orvel_package)
