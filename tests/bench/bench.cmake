# Tests of the benchmark tools that judge a change (bench/ab.py): one CTest
# test per case_* function of ab_test.sh.  Counting instructions needs
# valgrind, which cannot run a sanitized program.
find_program(KELVO_PYTHON3 python3)
find_program(KELVO_VALGRIND valgrind)
if(TARGET kelvo_cli AND KELVO_PYTHON3)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/ab_test.sh")
  file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/ab_test.sh" _kelvo_ab_cases REGEX "^case_[a-z_]+\\(\\)")
  foreach(_line ${_kelvo_ab_cases})
    string(REGEX REPLACE "^case_([a-z_]+)\\(\\).*" "\\1" _case "${_line}")
    if(_case STREQUAL "instructions" AND (NOT KELVO_VALGRIND OR KELVO_SANITIZE))
      continue()
    endif()
    add_test(NAME bench.ab.${_case}
             COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/ab_test.sh" $<TARGET_FILE:kelvo_cli> ${_case})
    set_tests_properties(bench.ab.${_case} PROPERTIES TIMEOUT 300 LABELS bench)
  endforeach()
endif()
