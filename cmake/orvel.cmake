# Helpers shared by every folder of the project.

# Warnings for the project's own code; third-party code is compiled without them.
function(orvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  if(ORVEL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# The floors graph (cmake/floors.txt, also read by scripts/floors.py): ORVEL_FLOOR_LIBS names
# every library of the graph, ORVEL_FLOORS_<name> holds its direct deps.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/floors.txt" orvel_floor_lines REGEX "^[a-z_]+[^:#]*:")
set(ORVEL_FLOOR_LIBS "")
foreach(line ${orvel_floor_lines})
  string(REGEX MATCH "^([a-z_]+)[^:]*:([^#]*)" matched "${line}")
  set(floor_name ${CMAKE_MATCH_1})
  string(STRIP "${CMAKE_MATCH_2}" floor_deps)
  separate_arguments(floor_deps UNIX_COMMAND "${floor_deps}")
  set(ORVEL_FLOORS_${floor_name} ${floor_deps})
  list(APPEND ORVEL_FLOOR_LIBS ${floor_name})
endforeach()

# orvel_check_floors(NAME lib...)
# Fails the configure step when library NAME links a project library orvel_<x> that the graph
# does not let it depend on (directly or through its deps). Third-party targets pass. Called by
# orvel_subsystem; a folder's second library calls it itself.
function(orvel_check_floors name)
  if(NOT name IN_LIST ORVEL_FLOOR_LIBS)
    message(FATAL_ERROR "library ${name} has no line in cmake/floors.txt")
  endif()
  set(allowed "")
  set(todo ${ORVEL_FLOORS_${name}})
  while(todo)
    list(POP_FRONT todo dep)
    if(NOT dep IN_LIST allowed)
      list(APPEND allowed ${dep})
      list(APPEND todo ${ORVEL_FLOORS_${dep}})
    endif()
  endwhile()
  foreach(lib ${ARGN})
    if(lib MATCHES "^orvel_(.+)$" AND CMAKE_MATCH_1 IN_LIST ORVEL_FLOOR_LIBS AND
       NOT CMAKE_MATCH_1 IN_LIST allowed)
      message(FATAL_ERROR "${name} links ${lib}, which cmake/floors.txt does not let it depend on")
    endif()
  endforeach()
endfunction()

# orvel_subsystem(NAME [DEPS lib...])
# Makes the static library orvel_<NAME> from every .cpp of the current folder, links DEPS
# publicly (each project library among them allowed by cmake/floors.txt), includes every *.cmake file of the folder (extra targets, generated sources),
# and adds the tests of its tests/ folder.
function(orvel_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  orvel_check_floors(${name} ${ARG_DEPS})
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
  if(ARGC GREATER 2)
    set(dir "${ARGV2}")
  endif()
  file(GLOB targets CONFIGURE_DEPENDS "${dir}/*_fuzz.cpp")
  foreach(src ${targets})
    get_filename_component(base ${src} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" short ${base})
    add_executable(fuzz_${short} ${src})
    orvel_warnings(fuzz_${short})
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

# Every tests/*_test.cpp becomes one GoogleTest program <NAME>_<file base> linked with the
# subsystem's library and orvel_testing; every tests/*.cmake is included afterwards for helper
# programs, fixtures and extra links.
# CTest properties of a folder's tests (resource locks, environment, ...), as property/value
# pairs: ORVEL_TEST_PROPERTIES for every test of the folder, ORVEL_TEST_PROPERTIES_<program>
# for one program's, e.g.
#   set(ORVEL_TEST_PROPERTIES RESOURCE_LOCK gpu)
#   set(ORVEL_TEST_PROPERTIES_render_frame_test ENVIRONMENT "VK_LOADER_DEBUG=error")
# Set them in the folder's CMakeLists.txt before orvel_subsystem, or in tests/properties.cmake,
# which is included before the programs are made. One ENVIRONMENT entry per variable (CMake
# lists split at ';').
# Programs whose file base is listed in ORVEL_WHOLE_TEST_PROGRAMS (set by the folder) run whole
# as one CTest test named after the program (the GPU tests: one device per program), with the
# same properties.
# A folder's second library passes its own tests folder as a third argument.
# Where test programs find the model reader (they are not beside the other programs).
set(ORVEL_MODEL_READER_ENV "ORVEL_MODEL_READER=${CMAKE_BINARY_DIR}/bin/orvel-model-reader")

# Every test searches an empty process root (ORVEL_PROC_ROOT, read by the searches for other
# processes in core/homeos.h), so no test finds or signals a process that it did not start;
# tests that need their own processes found point it at a folder of their own
# (testing/process_root.h).
set(ORVEL_TEST_CONFINED ENVIRONMENT_MODIFICATION
  "ORVEL_PROC_ROOT=set:${CMAKE_BINARY_DIR}/no-processes")
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/no-processes")

# Tests that only run as children of another test (or in a run of their program that CTest
# starts with switches set) are not registered on their own: the suite ProcessEnv, suites
# whose name ends in "Child" and tests whose name starts with "Child" (gtest filter patterns).
set(ORVEL_CHILD_ONLY_TESTS "ProcessEnv.*:*Child.*:*.Child*")

function(orvel_tests name lib)
  set(dir "${CMAKE_CURRENT_SOURCE_DIR}/tests")
  if(ARGC GREATER 2)
    set(dir "${ARGV2}")
  endif()
  if(EXISTS "${dir}/properties.cmake")
    include("${dir}/properties.cmake")
  endif()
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
    # Test programs are not beside the other programs: they name the model reader (FBX and OBJ
    # files are read in its process) through the environment, and need it built.
    add_dependencies(${exe} orvel-model-reader)
    # (ENVIRONMENT: the process confinement below is the one ENVIRONMENT_MODIFICATION entry.)
    set(reader ENVIRONMENT "${ORVEL_MODEL_READER_ENV}")
    if(base IN_LIST ORVEL_WHOLE_TEST_PROGRAMS)
      add_test(NAME ${exe} COMMAND ${exe} "--gtest_filter=-${ORVEL_CHILD_ONLY_TESTS}")
      set_tests_properties(${exe} PROPERTIES TIMEOUT 300 ${reader} ${ORVEL_TEST_CONFINED}
        ${ORVEL_TEST_PROPERTIES} ${ORVEL_TEST_PROPERTIES_${exe}})
    else()
      gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${ORVEL_CHILD_ONLY_TESTS}"
        PROPERTIES TIMEOUT 300 ${reader} ${ORVEL_TEST_CONFINED}
        ${ORVEL_TEST_PROPERTIES} ${ORVEL_TEST_PROPERTIES_${exe}})
    endif()
  endforeach()
  file(GLOB extras CONFIGURE_DEPENDS "${dir}/*.cmake")
  list(REMOVE_ITEM extras "${dir}/properties.cmake")
  foreach(extra ${extras})
    include(${extra})
  endforeach()
endfunction()

# orvel_glsl_fixtures(TARGET name GLSL_DIR dir OUTPUT_DIR dir [TESTS program...]
#                     [QUIET file...])
# Compiles every .vert, .frag and .comp file of GLSL_DIR with glslc (Vulkan 1.0) at build time
# into OUTPUT_DIR/<file name>.spv, under the custom target TARGET. Each of TESTS that exists
# depends on it and is compiled with ORVEL_SPIRV_FIXTURES (OUTPUT_DIR) and ORVEL_SPIRV_VAL (the
# spirv-val program) defined. QUIET names fixtures that are unusual on purpose (glslc warns of
# what they test): they are compiled without warnings.
function(orvel_glsl_fixtures)
  cmake_parse_arguments(ARG "" "TARGET;GLSL_DIR;OUTPUT_DIR" "TESTS;QUIET" ${ARGN})
  find_program(ORVEL_GLSLC glslc REQUIRED)
  find_program(ORVEL_SPIRV_VAL spirv-val REQUIRED)
  file(GLOB glsl CONFIGURE_DEPENDS "${ARG_GLSL_DIR}/*.vert" "${ARG_GLSL_DIR}/*.frag"
       "${ARG_GLSL_DIR}/*.comp")
  set(outputs)
  foreach(file ${glsl})
    get_filename_component(base ${file} NAME)
    set(spv "${ARG_OUTPUT_DIR}/${base}.spv")
    set(quiet)
    if(base IN_LIST ARG_QUIET)
      set(quiet -w)
    endif()
    add_custom_command(
      OUTPUT ${spv}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${ARG_OUTPUT_DIR}
      COMMAND ${ORVEL_GLSLC} --target-env=vulkan1.0 ${quiet} -o ${spv} ${file}
      DEPENDS ${file}
      COMMENT "glslc ${base}"
      VERBATIM)
    list(APPEND outputs ${spv})
  endforeach()
  add_custom_target(${ARG_TARGET} DEPENDS ${outputs})
  foreach(test ${ARG_TESTS})
    if(TARGET ${test})
      add_dependencies(${test} ${ARG_TARGET})
      target_compile_definitions(${test} PRIVATE
        ORVEL_SPIRV_FIXTURES="${ARG_OUTPUT_DIR}" ORVEL_SPIRV_VAL="${ORVEL_SPIRV_VAL}")
    endif()
  endforeach()
endfunction()

# One GPU test run: program `prog` under CTest name `test` with its own validation log,
# plus the extra environment entries given after the two names. GPU test programs run on
# lavapipe under the Khronos validation layer, logging errors and warnings to their own file
# (the program fails when anything was logged), with one slot of the gpu resource
# (render/tests/gpu_resources.json) and three rasteriser threads; the LSan suppressions cover
# what the pinned driver keeps. The caller may set a longer TIMEOUT afterwards.
function(orvel_gpu_run prog test)
  set(_gpu_dir "${CMAKE_CURRENT_BINARY_DIR}/vk/${test}")
  file(MAKE_DIRECTORY "${_gpu_dir}")
  file(WRITE "${_gpu_dir}/vk_layer_settings.txt"
    "khronos_validation.report_flags = error,warn\n"
    "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
    "khronos_validation.log_filename = ${_gpu_dir}/validation.log\n")
  set(_gpu_env
    "VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation"
    "VK_LAYER_SETTINGS_PATH=${_gpu_dir}"
    "LP_NUM_THREADS=3"
    # A loaded test machine may take longer than a headset's GPU-wait bounds for one frame.
    "OH_GPU_WAIT_MS=60000"
    "${ORVEL_MODEL_READER_ENV}"
    "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/render/tests/lsan.supp:print_suppressions=0"
    ${ARGN})
  file(GLOB _lvp_icd "/usr/share/vulkan/icd.d/lvp_icd.*.json")
  if(_lvp_icd)
    list(GET _lvp_icd 0 _lvp_first)
    list(APPEND _gpu_env "VK_DRIVER_FILES=${_lvp_first}")
  endif()
  if(NOT test STREQUAL prog)
    add_test(NAME ${test} COMMAND ${prog})
  endif()
  set_tests_properties(${test} PROPERTIES
    ENVIRONMENT "${_gpu_env}"
    RESOURCE_GROUPS "gpu:1"
    TIMEOUT 60
    ${ORVEL_TEST_CONFINED})
endfunction()
