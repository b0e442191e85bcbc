# Generates the build stamp once per configure: the commit and the configure time. A configure
# of an unchanged source tree (same commit, same working-tree content) keeps the previous
# stamp, so configuring again rebuilds nothing; any change of the sources gives a new one.
execute_process(COMMAND git rev-parse --short=12 HEAD
  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE ORVEL_GIT_REV
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT ORVEL_GIT_REV)
  set(ORVEL_GIT_REV "nogit")
endif()
# The working tree's content: the commit, the changes against it and every untracked file's
# hash, read without writing anything into the repository.
set(ORVEL_TREE_ID "")
if(NOT ORVEL_GIT_REV STREQUAL "nogit")
  execute_process(COMMAND git diff HEAD --binary
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE orvel_diff
    RESULT_VARIABLE orvel_diffed ERROR_QUIET)
  execute_process(COMMAND git ls-files --others --exclude-standard
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE orvel_untracked
    RESULT_VARIABLE orvel_listed ERROR_QUIET)
  if(orvel_diffed EQUAL 0 AND orvel_listed EQUAL 0)
    string(REPLACE "\n" ";" orvel_untracked "${orvel_untracked}")
    set(orvel_hashes "")
    foreach(f IN LISTS orvel_untracked)
      if(f AND NOT IS_DIRECTORY "${CMAKE_SOURCE_DIR}/${f}" AND EXISTS "${CMAKE_SOURCE_DIR}/${f}")
        file(SHA1 "${CMAKE_SOURCE_DIR}/${f}" h)
        string(APPEND orvel_hashes "${f} ${h}\n")
      endif()
    endforeach()
    string(SHA1 ORVEL_TREE_ID "${ORVEL_GIT_REV}\n${orvel_diff}\n${orvel_hashes}")
  endif()
endif()
if(ORVEL_TREE_ID AND ORVEL_TREE_ID STREQUAL ORVEL_STAMP_TREE AND ORVEL_STAMP_TIME_KEPT)
  set(ORVEL_STAMP_TIME "${ORVEL_STAMP_TIME_KEPT}")
else()
  string(TIMESTAMP ORVEL_STAMP_TIME "%Y%m%d%H%M%S" UTC)
endif()
set(ORVEL_STAMP_TREE "${ORVEL_TREE_ID}" CACHE INTERNAL "source tree of the build stamp")
set(ORVEL_STAMP_TIME_KEPT "${ORVEL_STAMP_TIME}" CACHE INTERNAL "time of the build stamp")
set(ORVEL_BUILD_STAMP "${ORVEL_GIT_REV}-${ORVEL_STAMP_TIME}")
file(WRITE "${CMAKE_BINARY_DIR}/generated/build_stamp.cpp.tmp"
  "#include \"core/build_stamp.h\"\nconst char* const kBuildStamp = \"${ORVEL_BUILD_STAMP}\";\n")
file(COPY_FILE "${CMAKE_BINARY_DIR}/generated/build_stamp.cpp.tmp"
  "${CMAKE_BINARY_DIR}/generated/build_stamp.cpp" ONLY_IF_DIFFERENT)
target_sources(orvel_core PRIVATE "${CMAKE_BINARY_DIR}/generated/build_stamp.cpp")
