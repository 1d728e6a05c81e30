# A plain C program built against the public header and the static library
# only, proving the interface is usable from C.
add_executable(c_api_roundtrip ${CMAKE_CURRENT_SOURCE_DIR}/c_api/roundtrip.c)
set_target_properties(c_api_roundtrip PROPERTIES
  C_STANDARD 99
  C_STANDARD_REQUIRED ON
  C_EXTENSIONS OFF)
target_compile_options(c_api_roundtrip PRIVATE -Wpedantic)
target_link_libraries(c_api_roundtrip PRIVATE kelvo_static)
add_test(NAME c_api_roundtrip
         COMMAND c_api_roundtrip ${CMAKE_CURRENT_BINARY_DIR}/c_api_roundtrip.jx)

# The default thread count under taskset, as users narrow it.
find_program(KELVO_TASKSET taskset)
if(KELVO_TASKSET AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME ThreadCount.UnderTaskset
           COMMAND ${KELVO_TASKSET} -c 0 $<TARGET_FILE:thread_count_test>
                   --gtest_filter=ThreadCount.ExportedCountIsTheAffinityMaskOrTheQuota)
endif()
