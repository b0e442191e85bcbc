# Texture pipeline: the HDR tone curve and the half conversions must round the same on
# every target, so this file is compiled without contracting multiply-adds.
set_source_files_properties("${CMAKE_CURRENT_SOURCE_DIR}/astc_decode.cpp"
  PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")
