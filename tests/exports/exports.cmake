# The exported symbol set of the shared library (ELF platforms with nm).
find_program(KELVO_NM nm)
if(KELVO_NM AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_test(NAME SharedLibrary.ExportsOnlyThePublicFunctions
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/exports_test.sh $<TARGET_FILE:kelvo_shared> ${PROJECT_SOURCE_DIR}/include)
endif()
