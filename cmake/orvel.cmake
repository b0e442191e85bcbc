# Helpers shared by every folder of the project.

# Warnings for the project's own code; third-party code is compiled without them.
function(orvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  if(ORVEL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# orvel_subsystem(NAME [DEPS lib...])
# Makes the static library orvel_<NAME> from every .cpp of the current folder, links DEPS
# publicly, includes every *.cmake file of the folder (extra targets, generated sources),
# and adds the tests of its tests/ folder.
function(orvel_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  if(srcs)
    add_library(orvel_${name} STATIC ${srcs})
    set(scope PUBLIC)
    orvel_warnings(orvel_${name})
  else()
    # A folder whose code has not arrived yet: headers only.
    add_library(orvel_${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(orvel_${name} ${scope} "${CMAKE_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/generated")
  target_link_libraries(orvel_${name} ${scope} ${ARG_DEPS})
  file(GLOB extras CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cmake")
  foreach(extra ${extras})
    include(${extra})
  endforeach()
  if(ORVEL_BUILD_TESTS AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/tests")
    orvel_tests(${name} orvel_${name})
  endif()
  if(ORVEL_FUZZ AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz")
    orvel_fuzz_targets(${name} orvel_${name})
  endif()
endfunction()

# Every tests/fuzz/*_fuzz.cpp is one libFuzzer target fuzz_<file base> (fuzz builds only);
# every tests/fuzz/*.cmake is included for extra links.
function(orvel_fuzz_targets name lib)
  set(dir "${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz")
  file(GLOB targets CONFIGURE_DEPENDS "${dir}/*_fuzz.cpp")
  foreach(src ${targets})
    get_filename_component(base ${src} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" short ${base})
    add_executable(fuzz_${short} ${src})
    target_link_libraries(fuzz_${short} PRIVATE ${lib})
    target_link_options(fuzz_${short} PRIVATE -fsanitize=fuzzer)
    target_compile_definitions(fuzz_${short} PRIVATE ORVEL_SHARED_DIR="${ORVEL_SHARED_DIR}")
    set_target_properties(fuzz_${short} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
  endforeach()
  file(GLOB extras CONFIGURE_DEPENDS "${dir}/*.cmake")
  foreach(extra ${extras})
    include(${extra})
  endforeach()
endfunction()

# Every tests/*_test.cpp becomes one GoogleTest program linked with the subsystem's library;
# every tests/*.cmake is included for helper programs, fixtures and extra links. Programs whose
# file base is listed in ORVEL_WHOLE_TEST_PROGRAMS (set by the folder) run whole as one CTest
# test named after the program, so the folder's .cmake can give each its own properties.
function(orvel_tests name lib)
  set(dir "${CMAKE_CURRENT_SOURCE_DIR}/tests")
  file(GLOB tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    set(exe ${name}_${base})
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE ${lib} orvel_testing GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${exe} PRIVATE
      ORVEL_SHARED_DIR="${ORVEL_SHARED_DIR}"
      ORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      ORVEL_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
    orvel_warnings(${exe})
    if(base IN_LIST ORVEL_WHOLE_TEST_PROGRAMS)
      add_test(NAME ${exe} COMMAND ${exe})
      set_tests_properties(${exe} PROPERTIES TIMEOUT 300)
    else()
      gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    endif()
  endforeach()
  file(GLOB extras CONFIGURE_DEPENDS "${dir}/*.cmake")
  foreach(extra ${extras})
    include(${extra})
  endforeach()
endfunction()
