# Builds and runs the consumer project (tests/consumer) against sealpipe, the way a product
# would take it in:
#   MODE=install       installs a built sealpipe tree (stripped, as the README does) into a
#                      fresh prefix, then finds it once through the CMake package and once
#                      through pkg-config
#   MODE=subdirectory  builds sealpipe inside the consumer with add_subdirectory, with
#                      GoogleTest out of reach: the library alone must need none of it
#   MODE=static        builds sealpipe as a static library (BUILD_SHARED_LIBS=OFF, a
#                      relocatable .pc file), installs it and links the consumer to it
#                      through the CMake package and through pkg-config --static
#   cmake -DMODE=... -DCONSUMER_SOURCE=... -DWORK_DIR=... -DGENERATOR=...
#         [-DBUILD_DIR=... (install) | -DSEALPIPE_SOURCE=... (subdirectory, static)]
#         [-DCHECK_EXPORTS=... -DBASH=...] [-DC_COMPILER=... -DCXX_COMPILER=... -DSANITIZE=...]
#         -P run_consumer_test.cmake
cmake_minimum_required(VERSION 3.25)
foreach(required MODE CONSUMER_SOURCE WORK_DIR GENERATOR)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "run_consumer_test.cmake needs -D${required}=...")
  endif()
endforeach()

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${output}")
  endif()
  message(STATUS "${what}: ok")
  set(step_output "${output}" PARENT_SCOPE)
endfunction()

# Configures, builds and runs the consumer in WORK_DIR/build-<name>.
function(build_and_run_consumer name)
  set(build ${WORK_DIR}/build-${name})
  run_step("configure consumer (${name})" ${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${build}
           -G ${GENERATOR} ${ARGN} ${flags})
  # Few jobs: this runs beside the rest of the suite, which has the machine's cores already.
  run_step("build consumer (${name})" ${CMAKE_COMMAND} --build ${build} --parallel 2)
  run_step("consumer_c (${name})" ${build}/consumer_c)
  run_step("consumer_cpp (${name})" ${build}/consumer_cpp)
  run_step("consumer_hpp (${name})" ${build}/consumer_hpp)
endfunction()

set(flags)
if(SANITIZE)
  # A sanitized library needs its runtime in the program too, the C++ part included (the
  # consumer then links its C program as C++).
  set(flags -DCMAKE_C_FLAGS=-fsanitize=${SANITIZE} -DCMAKE_CXX_FLAGS=-fsanitize=${SANITIZE}
            -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=${SANITIZE} -DSEALPIPE_CONSUMER_LINK_AS_CXX=ON)
endif()
if(C_COMPILER)
  list(APPEND flags -DCMAKE_C_COMPILER=${C_COMPILER})
endif()
if(CXX_COMPILER)
  list(APPEND flags -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
endif()

file(REMOVE_RECURSE ${WORK_DIR})

if(MODE STREQUAL "subdirectory")
  if(NOT DEFINED SEALPIPE_SOURCE)
    message(FATAL_ERROR "MODE=subdirectory needs -DSEALPIPE_SOURCE=...")
  endif()
  # No installed GoogleTest and no sources to build one from: should sealpipe look for it,
  # the configure step fails.
  build_and_run_consumer(subdirectory -DSEALPIPE_CONSUMER_VIA=subdirectory
    -DSEALPIPE_CONSUMER_SOURCE=${SEALPIPE_SOURCE}
    -DSEALPIPE_SANITIZE=${SANITIZE}
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
    -DSEALPIPE_GTEST_SOURCE_DIR=${WORK_DIR}/no-googletest)
  # Nor does it install anything into the host project's prefix.
  set(prefix ${WORK_DIR}/prefix)
  run_step("install the consumer" ${CMAKE_COMMAND} --install ${WORK_DIR}/build-subdirectory
           --prefix ${prefix})
  file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
  if(installed)
    message(FATAL_ERROR "add_subdirectory(sealpipe) installed files of its own: ${installed}")
  endif()
  return()
elseif(MODE STREQUAL "static")
  if(NOT DEFINED SEALPIPE_SOURCE)
    message(FATAL_ERROR "MODE=static needs -DSEALPIPE_SOURCE=...")
  endif()
  set(library_build ${WORK_DIR}/build-sealpipe)
  run_step("configure static sealpipe" ${CMAKE_COMMAND} -S ${SEALPIPE_SOURCE} -B ${library_build}
           -G ${GENERATOR} ${flags} -DSEALPIPE_SANITIZE=${SANITIZE} -DBUILD_SHARED_LIBS=OFF
           -DSEALPIPE_BUILD_TESTS=OFF -DSEALPIPE_BUILD_TOOLS=ON -DSEALPIPE_INSTALL=ON
           -DSEALPIPE_WERROR=ON -DSEALPIPE_RELOCATABLE_PKGCONFIG=ON)
  run_step("build static sealpipe" ${CMAKE_COMMAND} --build ${library_build} --parallel 2)
  set(prefix ${WORK_DIR}/prefix)
  run_step("install into ${prefix}" ${CMAKE_COMMAND} --install ${library_build} --prefix ${prefix})
  file(GLOB_RECURSE static_library ${prefix}/*/libsealpipe.a)
  file(GLOB_RECURSE shared_library ${prefix}/*/libsealpipe.so*)
  file(GLOB_RECURSE pc_file ${prefix}/*/sealpipe.pc)
  if(NOT static_library OR shared_library OR NOT pc_file)
    message(FATAL_ERROR "a static install holds libsealpipe.a and sealpipe.pc, and no "
                        "libsealpipe.so; found '${static_library}', '${shared_library}', '${pc_file}'")
  endif()
  file(STRINGS ${pc_file} pc_lines)
  foreach(expected [[prefix=${pcfiledir}/../..]] "Cflags: -I\${includedir} -DSEALPIPE_STATIC"
          "Requires.private: libsodium")
    if(NOT expected IN_LIST pc_lines)
      message(FATAL_ERROR "sealpipe.pc has no line '${expected}':\n${pc_lines}")
    endif()
  endforeach()
  # The tool, linked statically, runs with no library beside it.
  run_step("installed static tool" ${prefix}/bin/sealpipe --help)
  get_filename_component(pc_dir ${pc_file} DIRECTORY)
  unset(ENV{PKG_CONFIG_PATH})
  build_and_run_consumer(static-config -DSEALPIPE_CONSUMER_VIA=config -DCMAKE_PREFIX_PATH=${prefix})
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  build_and_run_consumer(static-pkgconfig -DSEALPIPE_CONSUMER_VIA=pkgconfig
    -DSEALPIPE_CONSUMER_STATIC=ON)
  return()
elseif(NOT MODE STREQUAL "install")
  message(FATAL_ERROR "MODE must be install, subdirectory or static")
endif()

if(NOT DEFINED BUILD_DIR)
  message(FATAL_ERROR "MODE=install needs -DBUILD_DIR=...")
endif()
set(prefix ${WORK_DIR}/prefix)
run_step("install into ${prefix}" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --strip)

file(GLOB_RECURSE config_file ${prefix}/*/sealpipeConfig.cmake)
file(GLOB_RECURSE pc_file ${prefix}/*/sealpipe.pc)
file(GLOB_RECURSE shared_library ${prefix}/*/libsealpipe.so)
file(GLOB_RECURSE licence ${prefix}/share/doc/*/LICENSE)
foreach(installed config_file pc_file shared_library licence)
  if(NOT ${installed})
    message(FATAL_ERROR "the installed tree has no ${installed}")
  endif()
endforeach()
if(NOT EXISTS ${prefix}/include/sealpipe.h)
  message(FATAL_ERROR "the installed tree has no include/sealpipe.h")
endif()
# Run from the prefix, the tool must find the installed library on its own.
run_step("installed tool" ${prefix}/bin/sealpipe --help)
if(CHECK_EXPORTS AND BASH)
  # Stripping keeps the dynamic symbol table, and nothing beyond the API may be in it.
  run_step("exports of the installed library" ${BASH} ${CHECK_EXPORTS} linux ${shared_library})
endif()

# Installed into an absolute prefix, the .pc file names it as it is (no ${pcfiledir}/..), so
# that pkg-config can tell a system directory and leave it out.
file(STRINGS ${pc_file} pc_prefix REGEX "^prefix=")
if(NOT pc_prefix STREQUAL "prefix=${prefix}")
  message(FATAL_ERROR "sealpipe.pc says '${pc_prefix}', not prefix=${prefix}")
endif()
get_filename_component(pc_dir ${pc_file} DIRECTORY)
# Only pkg-config may find it the second time: no CMake package search path.
unset(ENV{PKG_CONFIG_PATH})
build_and_run_consumer(config -DSEALPIPE_CONSUMER_VIA=config -DCMAKE_PREFIX_PATH=${prefix})
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
build_and_run_consumer(pkgconfig -DSEALPIPE_CONSUMER_VIA=pkgconfig)
