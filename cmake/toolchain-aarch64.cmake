# 64-bit ARM, little-endian: cmake --preset aarch64
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KELVO_CROSS_TRIPLET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
