# Builds that need only a compiler and CMake: kelvo as another project's
# subproject, and kelvo alone without GoogleTest and Google Benchmark.  They
# build with the host's default flags, so sanitizer and cross builds skip them.
if(NOT KELVO_SANITIZE AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME install.plain_builds COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/run.sh" "${PROJECT_SOURCE_DIR}")
  set_tests_properties(install.plain_builds PROPERTIES TIMEOUT 600 LABELS install)
endif()
