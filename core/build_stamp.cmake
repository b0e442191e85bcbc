# Generates the build stamp once per configure: the commit and the configure time.
execute_process(COMMAND git rev-parse --short=12 HEAD
  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE ORVEL_GIT_REV
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT ORVEL_GIT_REV)
  set(ORVEL_GIT_REV "nogit")
endif()
string(TIMESTAMP ORVEL_STAMP_TIME "%Y%m%d%H%M%S" UTC)
set(ORVEL_BUILD_STAMP "${ORVEL_GIT_REV}-${ORVEL_STAMP_TIME}")
file(WRITE "${CMAKE_BINARY_DIR}/generated/build_stamp.cpp.tmp"
  "#include \"core/build_stamp.h\"\nconst char* const kBuildStamp = \"${ORVEL_BUILD_STAMP}\";\n")
file(COPY_FILE "${CMAKE_BINARY_DIR}/generated/build_stamp.cpp.tmp"
  "${CMAKE_BINARY_DIR}/generated/build_stamp.cpp" ONLY_IF_DIFFERENT)
target_sources(orvel_core PRIVATE "${CMAKE_BINARY_DIR}/generated/build_stamp.cpp")
