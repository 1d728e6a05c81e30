# The program's listing, salvage, index and range modes: one CTest test per
# case_* function of blocks_cli_test.sh.
if(TARGET kelvo_cli)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/blocks_cli_test.sh")
  file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/blocks_cli_test.sh" _kelvo_blocks_cases REGEX "^case_[a-z_]+\\(\\)")
  foreach(_line ${_kelvo_blocks_cases})
    string(REGEX REPLACE "^case_([a-z_]+)\\(\\).*" "\\1" _case "${_line}")
    add_test(NAME cli.blocks.${_case}
             COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/blocks_cli_test.sh" $<TARGET_FILE:kelvo_cli> ${_case})
    set_tests_properties(cli.blocks.${_case} PROPERTIES TIMEOUT 300 LABELS cli)
  endforeach()
endif()
