# bench_json: tinyjson beside nlohmann-json on a ~20 MB array of copies of a glTF document.
find_package(nlohmann_json 3 QUIET)
if(nlohmann_json_FOUND)
  orvel_bench(json SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/json_bench.cpp LIBS orvel_core nlohmann_json::nlohmann_json)
else()
  message(STATUS "bench_json skipped: nlohmann-json (nlohmann-json3-dev) not found")
endif()
