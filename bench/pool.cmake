# forEach of the process-wide pool against a serial loop and against fresh threads per call.
orvel_bench(pool SOURCES pool_bench.cpp LIBS orvel_core)
