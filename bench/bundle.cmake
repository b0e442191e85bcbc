# Writing and extracting a bundle of four 256 MiB packages, beside cp of the same files.
orvel_bench(bundle SOURCES bundle_bench.cpp LIBS orvel_package)
