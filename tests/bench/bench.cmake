# Tests of the benchmark tools: bench/ab.py, which judges a change, and
# bench/goals.py, which measures the goals against gzip and xz.  One CTest
# test per case_* function of ab_test.sh and goals_test.sh.  Counting
# instructions needs valgrind, which cannot run a sanitized program.
find_program(KELVO_PYTHON3 python3)
find_program(KELVO_VALGRIND valgrind)
find_program(KELVO_GZIP gzip)
find_program(KELVO_XZ xz)
find_program(KELVO_GNU_TIME time PATHS /usr/bin NO_DEFAULT_PATH)

# bench.TOOL.CASE for every case_CASE() of TOOL_test.sh, but those in SKIP.
function(kelvo_bench_tool_tests tool)
  set(_script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${tool}_test.sh")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_script}")
  file(STRINGS "${_script}" _lines REGEX "^case_[a-z_]+\\(\\)")
  foreach(_line ${_lines})
    string(REGEX REPLACE "^case_([a-z_]+)\\(\\).*" "\\1" _case "${_line}")
    if(_case IN_LIST ARGN)
      continue()
    endif()
    add_test(NAME bench.${tool}.${_case}
             COMMAND bash "${_script}" $<TARGET_FILE:kelvo_cli> ${_case})
    set_tests_properties(bench.${tool}.${_case} PROPERTIES TIMEOUT 300 LABELS bench)
  endforeach()
endfunction()

if(TARGET kelvo_cli AND KELVO_PYTHON3)
  if(NOT KELVO_VALGRIND OR KELVO_SANITIZE)
    kelvo_bench_tool_tests(ab instructions)
  else()
    kelvo_bench_tool_tests(ab)
  endif()
  if(KELVO_GZIP AND KELVO_XZ AND KELVO_GNU_TIME)
    kelvo_bench_tool_tests(goals)
  endif()
endif()
