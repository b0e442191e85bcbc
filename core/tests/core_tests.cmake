# MurmurHash3 reference used only by the hash test.
target_link_libraries(core_hash_mat_test PRIVATE /usr/lib/x86_64-linux-gnu/libmurmurhash.a)
