# The home report over a synthetic home of 2,000 meshes, 2 M triangles and 500 textures, beside
# one plain pass summing the same index and position arrays.
orvel_bench(home_report SOURCES home_report_bench.cpp LIBS orvel_home_report)
