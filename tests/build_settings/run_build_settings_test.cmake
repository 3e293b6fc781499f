# Configures a small project that takes in cmake/build_settings.cmake, once per case, and
# checks that every limit accepts exactly the whole numbers from 1 to 4294967295.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -P run_build_settings_test.cmake
foreach(required SOURCE_DIR WORK_DIR)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "run_build_settings_test.cmake needs -D${required}=...")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
file(WRITE ${WORK_DIR}/project/CMakeLists.txt
  "cmake_minimum_required(VERSION 3.25)\n"
  "project(limits NONE)\n"
  "include(${SOURCE_DIR}/cmake/build_settings.cmake)\n")

set(limits SEALPIPE_MAX_HANDLERS SEALPIPE_REQUEST_TIMEOUT_MS SEALPIPE_REPLY_TIMEOUT_MS
           SEALPIPE_MAX_MESSAGE_BYTES)
set(accepted 1 256 4294967295)
# Zero, signs, fractions, spaces, leading zeros, hexadecimal, and one past the 32-bit range
# (also with as many digits as the range's end).
set(refused 0 -1 +5 1.5 " 7" 007 0x10 abc 4294967296 5000000000 99999999999999999999)

set(failures)
set(case 0)
function(configure_with limit value expect)
  math(EXPR case "${case} + 1")
  set(case ${case} PARENT_SCOPE)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${WORK_DIR}/project -B ${WORK_DIR}/build-${case} "-D${limit}=${value}"
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(expect STREQUAL "accept" AND NOT status EQUAL 0)
    list(APPEND failures "${limit}='${value}' was refused:\n${output}")
  elseif(expect STREQUAL "refuse")
    if(status EQUAL 0)
      list(APPEND failures "${limit}='${value}' was accepted")
    elseif(NOT output MATCHES "${limit} must be a whole number from 1 to 4294967295")
      list(APPEND failures "${limit}='${value}' was refused without saying why:\n${output}")
    endif()
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

foreach(limit IN LISTS limits)
  foreach(value IN LISTS accepted)
    configure_with(${limit} "${value}" accept)
  endforeach()
  foreach(value IN LISTS refused)
    configure_with(${limit} "${value}" refuse)
  endforeach()
  # An empty list element is dropped by foreach(IN LISTS): the empty value gets its own run.
  configure_with(${limit} "" refuse)
endforeach()

if(failures)
  string(REPLACE ";" "\n" report "${failures}")
  message(FATAL_ERROR "build settings:\n${report}")
endif()
message(STATUS "build settings: ${case} configurations as expected")
