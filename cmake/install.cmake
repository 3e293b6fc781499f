# Installation: the library (shared, or static with BUILD_SHARED_LIBS=OFF), its headers, the tool
# and its manual page (tools/CMakeLists.txt), a CMake package giving sealpipe::sealpipe, a
# pkg-config file, the licence, change log, README and the examples' sources; on Windows also
# sealpipe.def, the MSVC import library sealpipe.lib and the DLL's debug information apart from
# it.
include(CMakePackageConfigHelpers)

set(SEALPIPE_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/sealpipe)

# The target names its include directory itself ($<INSTALL_INTERFACE:...>), so the rule has no
# INCLUDES DESTINATION, which would list the directory a second time.
install(TARGETS sealpipe EXPORT sealpipeTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
if(WIN32 AND SEALPIPE_SHARED)
  # Beside libsealpipe.dll.a: the DLL's exports as a .def file, and the import library in MSVC's
  # form, for callers built with MSVC or clang-cl.
  install(FILES ${SEALPIPE_DEF_FILE} ${SEALPIPE_MSVC_IMPORT_LIBRARY} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  # The installed DLL carries no DWARF and no symbol table (callers need only its export
  # table): both go to sealpipe.dll.debug beside it, which the DLL names in .gnu_debuglink,
  # where gdb looks. They are taken from the built DLL, as `cmake --install --strip` has
  # already stripped the installed one.
  string(CONFIGURE [[
set(bin "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_BINDIR@")
set(dll "$<TARGET_FILE_NAME:sealpipe>")
message(STATUS "Separating debug information: ${bin}/${dll}.debug")
foreach(step
    "--only-keep-debug;$<TARGET_FILE:sealpipe>;${dll}.debug"
    "--strip-all;${dll}"
    "--add-gnu-debuglink=${dll}.debug;${dll}")
  execute_process(COMMAND [==[@CMAKE_OBJCOPY@]==] ${step}
    WORKING_DIRECTORY "${bin}"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objcopy ${step} failed (${status})")
  endif()
endforeach()
]] separate_debug_information @ONLY)
  install(CODE "${separate_debug_information}")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/sealpipe.h ${PROJECT_SOURCE_DIR}/include/sealpipe.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT sealpipeTargets
  NAMESPACE sealpipe::
  FILE sealpipeTargets.cmake
  DESTINATION ${SEALPIPE_CMAKE_PACKAGE_DIR})
if(SEALPIPE_SHARED)
  set(SEALPIPE_PACKAGE_STATIC FALSE)
else()
  set(SEALPIPE_PACKAGE_STATIC TRUE)
endif()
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

# The .pc file names the install prefix as it is, so that pkg-config recognises its system
# directories (-I/usr/include) and leaves them out. The prefix is the one installed into, which
# `cmake --install --prefix` may change after configuring: the file is written at install time.
# SEALPIPE_RELOCATABLE_PKGCONFIG names the prefix relative to the file's own place
# (${pcfiledir}) instead, for a tree that is moved after installing; so does an install prefix
# that is not absolute. Absolute install directories are taken as they are.
option(SEALPIPE_RELOCATABLE_PKGCONFIG
  "Name the directories in sealpipe.pc relative to its own place rather than the install prefix" OFF)
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(pc_relocatable_prefix "")
if(NOT IS_ABSOLUTE ${pc_dir})
  file(RELATIVE_PATH prefix_from_pc_dir /prefix/${pc_dir} /prefix)
  string(REGEX REPLACE "/$" "" prefix_from_pc_dir "${prefix_from_pc_dir}")
  set(pc_relocatable_prefix "\${pcfiledir}/${prefix_from_pc_dir}")
endif()
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_${kind}})
    set(SEALPIPE_PC_${kind} ${CMAKE_INSTALL_${kind}})
  else()
    set(SEALPIPE_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
# What a static library's users link besides it (pkg-config --static): its C++ runtime and the
# system libraries the library calls.
if(WIN32)
  set(SEALPIPE_PC_REQUIRES_PRIVATE "")
  set(SEALPIPE_PC_LIBS_PRIVATE "-lcrypt32 -lstdc++ -lpthread")
else()
  set(SEALPIPE_PC_REQUIRES_PRIVATE "libsodium")
  set(SEALPIPE_PC_LIBS_PRIVATE "-lstdc++ -lm -pthread")
endif()
if(SEALPIPE_SHARED)
  set(SEALPIPE_PC_CFLAGS "")
else()
  set(SEALPIPE_PC_CFLAGS " -DSEALPIPE_STATIC")
endif()
# The prefix stays a placeholder until install time.
set(SEALPIPE_PC_PREFIX "@SEALPIPE_PC_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/sealpipe.pc.in ${PROJECT_BINARY_DIR}/package/sealpipe.pc.in @ONLY)
if(pc_relocatable_prefix STREQUAL "")
  set(pc_prefix_mode absolute)
elseif(SEALPIPE_RELOCATABLE_PKGCONFIG)
  set(pc_prefix_mode relocatable)
else()
  set(pc_prefix_mode absolute-when-possible)
endif()
string(CONFIGURE [[
if("@pc_prefix_mode@" STREQUAL "absolute" OR
   ("@pc_prefix_mode@" STREQUAL "absolute-when-possible" AND IS_ABSOLUTE "${CMAKE_INSTALL_PREFIX}"))
  set(SEALPIPE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  set(SEALPIPE_PC_PREFIX [==[@pc_relocatable_prefix@]==])
endif()
configure_file([==[@PROJECT_BINARY_DIR@/package/sealpipe.pc.in]==]
               [==[@PROJECT_BINARY_DIR@/package/sealpipe.pc]==] @ONLY)
]] write_pc_file @ONLY)
install(CODE "${write_pc_file}")
install(FILES ${PROJECT_BINARY_DIR}/package/sealpipe.pc DESTINATION ${pc_dir})

install(FILES
  ${PROJECT_SOURCE_DIR}/LICENSE
  ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The examples' sources, to copy from.
install(FILES
  ${PROJECT_SOURCE_DIR}/examples/host.c
  ${PROJECT_SOURCE_DIR}/examples/sender.c
  ${PROJECT_SOURCE_DIR}/examples/request_server.cpp
  ${PROJECT_SOURCE_DIR}/examples/request_client.cpp
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
