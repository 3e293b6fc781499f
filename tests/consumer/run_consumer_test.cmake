# Installs a built sealpipe tree into a fresh prefix, then configures, builds and runs the
# consumer project against it, once through the CMake package and once through pkg-config.
#   cmake -DBUILD_DIR=... -DCONSUMER_SOURCE=... -DWORK_DIR=... -DGENERATOR=...
#         [-DC_COMPILER=... -DCXX_COMPILER=... -DSANITIZE=...] -P run_consumer_test.cmake
foreach(required BUILD_DIR CONSUMER_SOURCE WORK_DIR GENERATOR)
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

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run_step("install into ${prefix}" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

file(GLOB_RECURSE config_file ${prefix}/*/sealpipeConfig.cmake)
file(GLOB_RECURSE pc_file ${prefix}/*/sealpipe.pc)
file(GLOB_RECURSE shared_library ${prefix}/*/libsealpipe.so)
foreach(installed config_file pc_file shared_library)
  if(NOT ${installed})
    message(FATAL_ERROR "the installed tree has no ${installed}")
  endif()
endforeach()
if(NOT EXISTS ${prefix}/include/sealpipe.h)
  message(FATAL_ERROR "the installed tree has no include/sealpipe.h")
endif()
# Run from the prefix, the tool must find the installed library on its own.
run_step("installed tool" ${prefix}/bin/sealpipe --help)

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

get_filename_component(pc_dir ${pc_file} DIRECTORY)
foreach(via config pkgconfig)
  set(build ${WORK_DIR}/build-${via})
  if(via STREQUAL "pkgconfig")
    # Only pkg-config may find it: no CMake package search path this time.
    set(ENV{PKG_CONFIG_PATH} ${pc_dir})
    set(search)
  else()
    unset(ENV{PKG_CONFIG_PATH})
    set(search -DCMAKE_PREFIX_PATH=${prefix})
  endif()
  run_step("configure consumer (${via})" ${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${build}
           -G ${GENERATOR} -DSEALPIPE_CONSUMER_VIA=${via} ${search} ${flags})
  run_step("build consumer (${via})" ${CMAKE_COMMAND} --build ${build})
  run_step("consumer_c (${via})" ${build}/consumer_c)
  run_step("consumer_cpp (${via})" ${build}/consumer_cpp)
endforeach()
