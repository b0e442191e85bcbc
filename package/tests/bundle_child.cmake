# The helper process whose peak memory the bundle test measures.
add_executable(package_bundle_child "${CMAKE_CURRENT_SOURCE_DIR}/tests/bundle_child.cpp")
target_link_libraries(package_bundle_child PRIVATE orvel_package)
orvel_warnings(package_bundle_child)
add_dependencies(package_oenv_bundle_test package_bundle_child)
target_compile_definitions(package_oenv_bundle_test PRIVATE
  ORVEL_BUNDLE_CHILD="$<TARGET_FILE:package_bundle_child>")
if(ORVEL_SANITIZE)
  target_compile_definitions(package_oenv_bundle_test PRIVATE ORVEL_SANITIZED=1)
endif()
