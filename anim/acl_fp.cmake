# Compressed rig clips: sampled values must match the format's own decoder bit for bit, so the
# decoder and the writer are compiled without contracting multiply-adds. Sampling runs for
# every rig every frame: optimised builds unroll and vectorise its three-component loops.
set_source_files_properties("${CMAKE_CURRENT_SOURCE_DIR}/acl_tracks.cpp"
  PROPERTIES COMPILE_OPTIONS "-ffp-contract=off;$<$<NOT:$<CONFIG:Debug>>:-O3>")
