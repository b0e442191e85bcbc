# LZMA member streams against xz's .lzma format on one large member (run: scripts/bench.sh lzma).
orvel_bench(lzma SOURCES lzma_bench.cpp LIBS orvel_package)
