# Installation: the shared library, its header, the tool (tools/CMakeLists.txt), a CMake package
# giving sealpipe::sealpipe, a pkg-config file, and the licence, change log and README.
include(CMakePackageConfigHelpers)

set(SEALPIPE_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/sealpipe)

# The target names its include directory itself ($<INSTALL_INTERFACE:...>), so the rule has no
# INCLUDES DESTINATION, which would list the directory a second time.
install(TARGETS sealpipe EXPORT sealpipeTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/sealpipe.h ${PROJECT_SOURCE_DIR}/include/sealpipe.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT sealpipeTargets
  NAMESPACE sealpipe::
  FILE sealpipeTargets.cmake
  DESTINATION ${SEALPIPE_CMAKE_PACKAGE_DIR})
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/sealpipeConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/sealpipeConfig.cmake
  INSTALL_DESTINATION ${SEALPIPE_CMAKE_PACKAGE_DIR})
# Peers must be built with the same credential text; a newer minor version with the same major
# keeps the interface.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/package/sealpipeConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/package/sealpipeConfig.cmake
  ${PROJECT_BINARY_DIR}/package/sealpipeConfigVersion.cmake
  DESTINATION ${SEALPIPE_CMAKE_PACKAGE_DIR})

# The .pc file names its directories relative to its own location (${pcfiledir}), so that
# `cmake --install --prefix` anywhere gives a working file. Absolute install directories are
# taken as they are.
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE ${pc_dir})
  set(SEALPIPE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH prefix_from_pc_dir /prefix/${pc_dir} /prefix)
  string(REGEX REPLACE "/$" "" prefix_from_pc_dir "${prefix_from_pc_dir}")
  set(SEALPIPE_PC_PREFIX "\${pcfiledir}/${prefix_from_pc_dir}")
endif()
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_${kind}})
    set(SEALPIPE_PC_${kind} ${CMAKE_INSTALL_${kind}})
  else()
    set(SEALPIPE_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/sealpipe.pc.in ${PROJECT_BINARY_DIR}/package/sealpipe.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/sealpipe.pc DESTINATION ${pc_dir})

install(FILES
  ${PROJECT_SOURCE_DIR}/LICENSE
  ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
