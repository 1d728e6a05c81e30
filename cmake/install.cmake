# Installation: the two libraries, the header, the kelvo program and its
# manual, a pkg-config file and a CMake package, so that a user's project
# finds the library with find_package(kelvo) or pkg-config.
include(CMakePackageConfigHelpers)

set(KELVO_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/kelvo")

# Users see kelvo::kelvo (shared) and kelvo::kelvo_static, the same names as
# the aliases inside this build.
set_target_properties(kelvo_shared PROPERTIES EXPORT_NAME kelvo)
set_target_properties(kelvo_static PROPERTIES EXPORT_NAME kelvo_static)

install(TARGETS kelvo_shared kelvo_static
  EXPORT kelvoTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES "${PROJECT_SOURCE_DIR}/include/kelvo.h" "${PROJECT_SOURCE_DIR}/include/kelvo_parallel.h"
        "${PROJECT_SOURCE_DIR}/include/kelvo_blocks.h"
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(TARGET kelvo_cli)
  install(TARGETS kelvo_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES "${PROJECT_SOURCE_DIR}/docs/kelvo.1" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(EXPORT kelvoTargets
  NAMESPACE kelvo::
  FILE kelvoTargets.cmake
  DESTINATION ${KELVO_CMAKE_PACKAGE_DIR})
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/kelvoConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/kelvoConfig.cmake"
  INSTALL_DESTINATION ${KELVO_CMAKE_PACKAGE_DIR})
# The soname carries the major version, so the package promises the same.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/kelvoConfigVersion.cmake"
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/kelvoConfig.cmake" "${PROJECT_BINARY_DIR}/kelvoConfigVersion.cmake"
  DESTINATION ${KELVO_CMAKE_PACKAGE_DIR})

# pkg-config: the prefix is found from the .pc file's own place, so the tree
# may be installed with --prefix anywhere or moved afterwards.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KELVO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(KELVO_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(KELVO_PC_PREFIX "\${pcfiledir}/..")
  string(REPLACE "/" ";" _kelvo_libdir_parts "${CMAKE_INSTALL_LIBDIR}")
  foreach(_part ${_kelvo_libdir_parts})
    string(APPEND KELVO_PC_PREFIX "/..")
  endforeach()
  set(KELVO_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(KELVO_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(KELVO_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/kelvo.pc.in" "${PROJECT_BINARY_DIR}/kelvo.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/kelvo.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
