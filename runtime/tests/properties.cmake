# The object edits test uploads meshes on the GPU in-process: it runs whole, one CTest test
# (its environment is set in edits_gpu.cmake).
list(APPEND ORVEL_WHOLE_TEST_PROGRAMS edits_apply_test)
