# Tests that run the kelvo program: one CTest test per case_* function of
# cli_test.sh, so a new case needs no edit here.  Each case runs with the
# default thread count and again as cli.serial.* with -T1, the stream path;
# the threads_* cases choose their thread counts themselves and run once.
if(TARGET kelvo_cli)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/cli_test.sh")
  file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/cli_test.sh" _kelvo_cli_cases REGEX "^case_[a-z_]+\\(\\)")
  foreach(_line ${_kelvo_cli_cases})
    string(REGEX REPLACE "^case_([a-z_]+)\\(\\).*" "\\1" _case "${_line}")
    add_test(NAME cli.${_case}
             COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/cli_test.sh" $<TARGET_FILE:kelvo_cli> ${_case})
    set_tests_properties(cli.${_case} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 LABELS cli)
    if(_case MATCHES "^threads_")
      # Worker threads in a real process: worth a run under ThreadSanitizer.
      set_property(TEST cli.${_case} APPEND PROPERTY LABELS threads)
    else()
      add_test(NAME cli.serial.${_case}
               COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/cli_test.sh" $<TARGET_FILE:kelvo_cli> ${_case} 1)
      set_tests_properties(cli.serial.${_case} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 LABELS cli)
    endif()
  endforeach()

  include("${CMAKE_CURRENT_LIST_DIR}/../install/install.cmake")
endif()
