# The progressive scene upload against one plain buffer copy of the same bytes.
orvel_bench(upload SOURCES upload_bench.cpp LIBS orvel_render orvel_shadertex orvel_core)
