# Tests of the benchmark tools: bench/ab.py, which judges a change, and
# bench/goals.py, which measures the goals against gzip and xz.  One CTest
# test per case_* function of ab_test.sh and goals_test.sh.  Counting
# instructions needs valgrind, which cannot run a sanitized program.
find_program(KELVO_PYTHON3 python3)
find_program(KELVO_VALGRIND valgrind)
find_program(KELVO_GZIP gzip)
find_program(KELVO_XZ xz)
find_program(KELVO_GNU_TIME time PATHS /usr/bin NO_DEFAULT_PATH)
if(TARGET kelvo_cli AND KELVO_PYTHON3)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               "${CMAKE_CURRENT_LIST_DIR}/ab_test.sh" "${CMAKE_CURRENT_LIST_DIR}/goals_test.sh")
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
  if(KELVO_GZIP AND KELVO_XZ AND KELVO_GNU_TIME)
    file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/goals_test.sh" _kelvo_goals_cases REGEX "^case_[a-z_]+\\(\\)")
    foreach(_line ${_kelvo_goals_cases})
      string(REGEX REPLACE "^case_([a-z_]+)\\(\\).*" "\\1" _case "${_line}")
      add_test(NAME bench.goals.${_case}
               COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/goals_test.sh" $<TARGET_FILE:kelvo_cli> ${_case})
      set_tests_properties(bench.goals.${_case} PROPERTIES TIMEOUT 300 LABELS bench)
    endforeach()
  endif()
endif()
