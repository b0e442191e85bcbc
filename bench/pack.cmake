# The packer on a synthesised glTF room, with and without --fast, beside zip -9 and xz
# (run: scripts/bench.sh pack).
orvel_bench(pack SOURCES pack_bench.cpp LIBS orvel_tool orvel_stb orvel_lzmasdk)
