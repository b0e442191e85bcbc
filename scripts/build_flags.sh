# Sourced by test.sh and fuzz.sh: the flags of their builds. Every test and fuzz target is a
# program of its own, some 250 a build: line tables only (enough for the sanitizers' and gdb's
# backtraces), compressed, and packed relative relocations keep the builds to a few GB of disk
# instead of over 20.
compact="-Wl,-z,pack-relative-relocs -Wl,--compress-debug-sections=zlib"
optimized="-O2 -g1 -DNDEBUG"
