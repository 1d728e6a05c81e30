# IBM Z, 64-bit big-endian: cmake --preset s390x
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(KELVO_CROSS_TRIPLET s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
