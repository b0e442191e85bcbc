# The eye-spot depth test's vector and scalar paths must round alike, and its tests compare its
# depth maps with the reference's bit for bit: no contraction of a * b + c into one fused
# operation, which GCC does by default in C++ on targets with FMA (AArch64 among them).
set_source_files_properties(visbake_depth.cpp tests/visbake_reference.cpp
  PROPERTIES COMPILE_OPTIONS -ffp-contract=off)
