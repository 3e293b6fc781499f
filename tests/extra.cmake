# Tests beyond the GoogleTest modules: the tool as the end-to-end suite runs it, the public
# header used from C, the export checks, and installing the package and building against it.
find_package(Threads REQUIRED)

# The end-to-end suite runs the tool found relative to its own program file, which works the
# same under Wine, where the build tree's Linux paths mean nothing.
if(TARGET e2e_test AND TARGET sealpipe_tool)
  get_target_property(tool_directory sealpipe_tool BINARY_DIR)
  get_target_property(e2e_directory e2e_test BINARY_DIR)
  file(RELATIVE_PATH tool_from_e2e ${e2e_directory}
    ${tool_directory}/sealpipe${CMAKE_EXECUTABLE_SUFFIX})
  target_compile_definitions(e2e_test PRIVATE SEALPIPE_TOOL_RELATIVE_PATH="${tool_from_e2e}")
  add_dependencies(e2e_test sealpipe_tool)
endif()

# The C API compiled as C11 and linked to the shared library, as a C host would use it.
add_executable(c_api_test c_api/c_api_test.c)
set_target_properties(c_api_test PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
if(NOT MSVC)
  target_compile_options(c_api_test PRIVATE -pedantic)
endif()
target_link_libraries(c_api_test PRIVATE sealpipe)
if(SEALPIPE_SANITIZE)
  # The library is C++: its sanitizer checks need the C++ part of the sanitizer runtime, which
  # clang's C driver leaves out. Linking as C++ brings it; the program stays C.
  set_target_properties(c_api_test PROPERTIES LINKER_LANGUAGE CXX)
endif()
if(WIN32)
  # Windows finds a program's DLLs beside it.
  add_custom_command(TARGET c_api_test POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:sealpipe> $<TARGET_FILE_DIR:c_api_test>
    VERBATIM)
endif()
add_test(NAME c_api COMMAND c_api_test)
set_tests_properties(c_api PROPERTIES TIMEOUT 120)
sealpipe_test_properties(c_api)

# The header as C89 and as C++98 callers include it, each linked to the shared library.
add_executable(c89_test c_api/c89_test.c)
set_target_properties(c89_test PROPERTIES C_STANDARD 90 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
add_executable(cpp98_header_test c_api/cpp98_header_test.cpp)
set_target_properties(cpp98_header_test PROPERTIES
  CXX_STANDARD 98 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
foreach(program c89_test cpp98_header_test)
  if(NOT MSVC)
    target_compile_options(${program} PRIVATE -pedantic)
  endif()
  target_link_libraries(${program} PRIVATE sealpipe)
  if(SEALPIPE_SANITIZE)
    set_target_properties(${program} PROPERTIES LINKER_LANGUAGE CXX)
  endif()
  if(WIN32)
    add_custom_command(TARGET ${program} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:sealpipe> $<TARGET_FILE_DIR:${program}>
      VERBATIM)
  endif()
  add_test(NAME ${program} COMMAND ${program})
  set_tests_properties(${program} PROPERTIES TIMEOUT 120
    ENVIRONMENT "LC_ALL=C;${SEALPIPE_TEST_ENVIRONMENT}" ${SEALPIPE_TEST_FIXTURE})
endforeach()

# A host of the shared library that exits with its server running, as Windows runs a DLL's exit:
# after every other thread has been ended.
if(WIN32)
  add_executable(exit_with_server_test exit/exit_with_server_test.cpp)
  target_link_libraries(exit_with_server_test PRIVATE sealpipe sealpipe_child_process
    ${SEALPIPE_GTEST_LIBS})
  add_custom_command(TARGET exit_with_server_test POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:sealpipe>
            $<TARGET_FILE_DIR:exit_with_server_test>
    VERBATIM)
  gtest_discover_tests(exit_with_server_test
    DISCOVERY_MODE ${SEALPIPE_DISCOVERY_MODE}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 ENVIRONMENT "LC_ALL=C")
endif()

find_program(SEALPIPE_BASH bash)
set(check_exports ${PROJECT_SOURCE_DIR}/scripts/check-exports.sh)

if(WIN32 AND SEALPIPE_BASH)
  # Runs on the build machine, not under Wine: it reads the DLL's tables.
  add_test(NAME exports.windows COMMAND ${SEALPIPE_BASH} ${check_exports} windows ${PROJECT_BINARY_DIR})
endif()

if(NOT WIN32 AND SEALPIPE_BASH)
  add_test(NAME exports.linux COMMAND ${SEALPIPE_BASH} ${check_exports} linux ${PROJECT_BINARY_DIR})

  # The check must also fail: libraries built from the same objects whose version script
  # exports one symbol too many, or one too few. Both scripts derive from the real one.
  file(READ ${PROJECT_SOURCE_DIR}/src/sealpipe.map real_map)
  string(REPLACE "memset_s;" "memset_s;\n    SealpipeFixtureExtra;" extra_map "${real_map}")
  string(REPLACE "ReleaseIPC;" "" missing_map "${real_map}")
  set(fixture_root ${CMAKE_CURRENT_BINARY_DIR}/export_fixtures)
  file(WRITE ${fixture_root}/extra.map "${extra_map}")
  file(WRITE ${fixture_root}/missing.map "${missing_map}")
  file(WRITE ${fixture_root}/extra_export.cpp
    "extern \"C\" __attribute__((visibility(\"default\"))) int SealpipeFixtureExtra() { return 1; }\n")

  foreach(fixture extra missing)
    add_library(export_fixture_${fixture} SHARED ${fixture_root}/extra_export.cpp)
    target_link_libraries(export_fixture_${fixture} PRIVATE sealpipe_objects)
    set_target_properties(export_fixture_${fixture} PROPERTIES
      OUTPUT_NAME sealpipe
      LIBRARY_OUTPUT_DIRECTORY ${fixture_root}/${fixture}/src
      LINK_DEPENDS ${fixture_root}/${fixture}.map)
    target_link_options(export_fixture_${fixture} PRIVATE
      "LINKER:--version-script=${fixture_root}/${fixture}.map")
  endforeach()

  # Passes when the script fails and names the symbol.
  set(expect_failure [=[out=$("$0" linux "$1" 2>&1); status=$?; printf '%s\n' "$out"; [ "$status" -eq 1 ] && grep -qF -- "$2" <<<"$out"]=])
  add_test(NAME exports.detects_extra_symbol
    COMMAND ${SEALPIPE_BASH} -c "${expect_failure}" ${check_exports} ${fixture_root}/extra
            "extra: SealpipeFixtureExtra")
  add_test(NAME exports.detects_missing_symbol
    COMMAND ${SEALPIPE_BASH} -c "${expect_failure}" ${check_exports} ${fixture_root}/missing
            "missing: ReleaseIPC")
endif()

if(NOT CMAKE_CROSSCOMPILING AND NOT WIN32)
  set(consumer_arguments
    -DCONSUMER_SOURCE=${CMAKE_CURRENT_SOURCE_DIR}/consumer
    -DGENERATOR=${CMAKE_GENERATOR}
    -DC_COMPILER=${CMAKE_C_COMPILER}
    -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
    -DSANITIZE=${SEALPIPE_SANITIZE})
  # Installs this build into a temporary prefix and builds a separate project against it.
  add_test(NAME install.consumer
    COMMAND ${CMAKE_COMMAND} -DMODE=install ${consumer_arguments}
      -DBUILD_DIR=${PROJECT_BINARY_DIR}
      -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install_consumer
      -DCHECK_EXPORTS=${check_exports} -DBASH=${SEALPIPE_BASH}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/consumer/run_consumer_test.cmake)
  # A project that builds sealpipe as a part of itself, where GoogleTest cannot be found.
  add_test(NAME consumer.add_subdirectory
    COMMAND ${CMAKE_COMMAND} -DMODE=subdirectory ${consumer_arguments}
      -DSEALPIPE_SOURCE=${PROJECT_SOURCE_DIR}
      -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/subdirectory_consumer
      -P ${CMAKE_CURRENT_SOURCE_DIR}/consumer/run_consumer_test.cmake)
  # sealpipe built static (BUILD_SHARED_LIBS=OFF), installed, and linked into the consumer.
  add_test(NAME install.static_consumer
    COMMAND ${CMAKE_COMMAND} -DMODE=static ${consumer_arguments}
      -DSEALPIPE_SOURCE=${PROJECT_SOURCE_DIR}
      -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/static_consumer
      -P ${CMAKE_CURRENT_SOURCE_DIR}/consumer/run_consumer_test.cmake)
  set(consumer_tests install.consumer consumer.add_subdirectory install.static_consumer)
  set_tests_properties(${consumer_tests} PROPERTIES TIMEOUT 300)
  # Their programs open pipes and seal.
  sealpipe_test_properties(${consumer_tests})
endif()

# The tool's manual page names every command, option and exit status the tool's help shows.
if(TARGET sealpipe_tool AND NOT CMAKE_CROSSCOMPILING)
  find_program(SEALPIPE_MAN man)
  add_test(NAME man_page
    COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:sealpipe_tool>
      -DMAN_PAGE=${PROJECT_SOURCE_DIR}/tools/sealpipe/sealpipe.1 -DVERSION=${PROJECT_VERSION}
      -DMAN=${SEALPIPE_MAN} -P ${PROJECT_SOURCE_DIR}/cmake/check_man_page.cmake)
  sealpipe_test_properties(man_page)
endif()

# The server's limits take whole numbers from 1 to 4294967295 and nothing else.
add_test(NAME build_settings.validation
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/build_settings
    -P ${CMAKE_CURRENT_SOURCE_DIR}/build_settings/run_build_settings_test.cmake)
set_tests_properties(build_settings.validation PROPERTIES TIMEOUT 300)
