# The overlay texture test: one GPU run with its own validation log (orvel_gpu_run).
if(TARGET switcher_overlay_texture_test)
  target_compile_options(switcher_overlay_texture_test PRIVATE -Wno-missing-field-initializers)
  orvel_gpu_run(switcher_overlay_texture_test switcher_overlay_texture_test)
endif()
