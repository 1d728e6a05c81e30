# The layers of src/ point only down, and format constants live in
# src/common alone; the second test shows the check finds what it should.
find_program(KELVO_LAYERING_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(KELVO_LAYERING_PYTHON3)
  add_test(NAME layering.check
           COMMAND ${KELVO_LAYERING_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/check_layers.py ${PROJECT_SOURCE_DIR})
  add_test(NAME layering.self_test
           COMMAND ${KELVO_LAYERING_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/check_layers.py --self-test)
endif()
