# Run after a test program is built: lists its tests and writes one ctest test per test suite, each
# running the program over that suite alone (--gtest_filter=Suite.*). A program under the sanitizers
# spends about half a second of CPU before its first test runs, so one process per test cost the test
# command minutes; a suite still fails, shows its output and runs in parallel on its own.
#
#   cmake -DPROGRAM=... -DOUTPUT=... -DLABELS=... -DWORKING_DIRECTORY=... -P gtestSuites.cmake

execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${listing}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
set(count 0)
foreach(line IN LISTS lines)
  # A suite's line starts in the first column and ends with a dot (a typed suite adds a comment).
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND script
      "add_test([==[${suite}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${suite}]==] PROPERTIES LABELS [==[${LABELS}]==]"
      " WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]"
      " ENVIRONMENT GTEST_DEATH_TEST_STYLE=threadsafe)\n")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} lists no test suite:\n${listing}")
endif()
file(WRITE "${OUTPUT}" "${script}")
