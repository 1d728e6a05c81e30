# Installs the build into a temporary prefix and builds a user project
# against it with find_package(kelvo) and with pkg-config.  Not in sanitizer
# builds: their libraries need the sanitizer runtime in every user program.
if(NOT KELVO_SANITIZE)
  add_test(NAME install.user_project
           COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/run.sh" "${PROJECT_BINARY_DIR}")
  set_tests_properties(install.user_project PROPERTIES TIMEOUT 300 LABELS install)
endif()
