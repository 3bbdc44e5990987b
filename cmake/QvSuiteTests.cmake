# Registers one ctest test per GoogleTest suite of a test program instead of
# one per test: each test of a program is a start of that program (the
# sanitizers' start-up, the leak check at its end), and most tests take a
# fraction of that. The suites are listed after each build of the program, as
# gtest_discover_tests does for tests; `ctest -R <suite>` runs a suite and the
# program's --gtest_filter one test of it. Each program also runs whole with
# --gtest_shuffle (`<program>.Shuffled`, or a few shards of it, label
# "shuffled"), so that a test that depends on the order of others fails; the
# suites carry the label "suite", and `make test` runs only the shuffled runs,
# so that each test runs once.
#   qv_add_suite_tests(<target> [PROCESSORS <n>] [TIMEOUT <seconds>])
set(QV_LIST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/QvListSuites.cmake)
function(qv_add_suite_tests target)
  cmake_parse_arguments(ARG "" "PROCESSORS;TIMEOUT" "" ${ARGN})
  if(NOT ARG_PROCESSORS)
    set(ARG_PROCESSORS 1)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 900)
  endif()
  set(suites_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D TEST_EXECUTABLE=$<TARGET_FILE:${target}> -D SUITES_FILE=${suites_file}
            -D PROCESSORS=${ARG_PROCESSORS} -D TIMEOUT=${ARG_TIMEOUT} -P ${QV_LIST_SUITES_SCRIPT}
    VERBATIM)
  file(WRITE ${include_file}
    "if(EXISTS \"${suites_file}\")\n"
    "  include(\"${suites_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
