# Writes SUITES_FILE: one add_test per GoogleTest suite of TEST_EXECUTABLE,
# from its --gtest_list_tests. Run by qv_add_suite_tests after each build.
execute_process(COMMAND ${TEST_EXECUTABLE} --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${status}):\n${listing}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(content "")
foreach(line IN LISTS lines)
  # A suite's line starts in the first column and ends its name with a dot;
  # a typed or parameterised suite's line goes on with a comment.
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( |$)")
    set(suite ${CMAKE_MATCH_1})
    if(suite MATCHES "^DISABLED_|/DISABLED_")
      continue()
    endif()
    string(APPEND content
      "add_test([==[${suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${suite}]==] PROPERTIES TIMEOUT ${TIMEOUT} PROCESSORS ${PROCESSORS})\n")
  endif()
endforeach()
# The whole program once more, its tests in a random order (the seed is in the
# log): a test that passes only after or before another shows here.
get_filename_component(program ${TEST_EXECUTABLE} NAME)
string(APPEND content
  "add_test([==[${program}.Shuffled]==] [==[${TEST_EXECUTABLE}]==] --gtest_shuffle)\n"
  "set_tests_properties([==[${program}.Shuffled]==] PROPERTIES TIMEOUT 1800 PROCESSORS ${PROCESSORS} LABELS shuffled)\n")
file(WRITE ${SUITES_FILE} "${content}")
