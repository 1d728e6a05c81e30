# The README's example programs, built from the README itself and run.
if(CMAKE_C_COMPILER AND NOT KELVO_SANITIZE AND NOT KELVO_PROFILE STREQUAL "generate")
  add_test(NAME Readme.ExamplesBuildAsCAndCxxAndRun
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/readme_examples_test.sh ${PROJECT_SOURCE_DIR}/README.md
                   ${PROJECT_SOURCE_DIR}/include $<TARGET_FILE:kelvo_static> ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER})
endif()
