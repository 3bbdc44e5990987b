# Writes SUITES_FILE: one add_test per GoogleTest suite of TEST_EXECUTABLE,
# from its --gtest_list_tests. Run by qv_add_suite_tests after each build.
execute_process(COMMAND ${TEST_EXECUTABLE} --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${status}):\n${listing}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(content "")
set(test_count 0)
set(skipped OFF)
foreach(line IN LISTS lines)
  # A suite's line starts in the first column and ends its name with a dot;
  # a typed or parameterised suite's line goes on with a comment. A test's
  # line is indented under it.
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( |$)")
    set(suite ${CMAKE_MATCH_1})
    set(skipped OFF)
    if(suite MATCHES "^DISABLED_|/DISABLED_")
      set(skipped ON)
      continue()
    endif()
    string(APPEND content
      "add_test([==[${suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${suite}]==] PROPERTIES TIMEOUT ${TIMEOUT} PROCESSORS ${PROCESSORS} LABELS suite)\n")
  elseif(line MATCHES "^  [A-Za-z_]" AND NOT skipped)
    math(EXPR test_count "${test_count} + 1")
  endif()
endforeach()
# The whole program once more, its tests in a random order (the seed is in the
# log): a test that passes only after or before another shows here. `make
# test` runs only these (label "shuffled", not "suite"), so each test runs
# once. A large program is split into up to four shards of its own processes
# (GoogleTest's sharding; each shard shuffled), so that it does not hold up
# the end of the run on a small machine; the shards start first.
math(EXPR shards "(${test_count} + 39) / 40")
if(shards GREATER 4)
  set(shards 4)
elseif(shards LESS 1)
  set(shards 1)
endif()
get_filename_component(program ${TEST_EXECUTABLE} NAME)
math(EXPR cost "${test_count} / ${shards} + 1")
math(EXPR last_shard "${shards} - 1")
foreach(shard RANGE ${last_shard})
  if(shards EQUAL 1)
    set(name "${program}.Shuffled")
  else()
    math(EXPR number "${shard} + 1")
    set(name "${program}.Shuffled.${number}of${shards}")
  endif()
  string(APPEND content
    "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] --gtest_shuffle)\n"
    "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT 1800 PROCESSORS ${PROCESSORS} LABELS shuffled COST ${cost}\n"
    "  ENVIRONMENT [==[GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${shard}]==])\n")
endforeach()
file(WRITE ${SUITES_FILE} "${content}")
