# Run after each link of a test program (cmake -P): lists its GoogleTest cases and writes one CTest
# test per suite, which runs the suite's cases in one process. A process per case would pay the
# sanitizer program's start-up (about half a second of CPU) for each of some fifteen hundred cases.
#
# Inputs (-D): PROGRAM, OUTPUT (the CTest file written), WORKING_DIRECTORY, TIMEOUT (per suite, s),
# EXCLUDE (a GoogleTest negative filter, without its leading '-'), CASE_COST (the estimated cost of
# one case, for CTest's order on a tree that has no timings yet).

execute_process(COMMAND "${PROGRAM}" --gtest_list_tests "--gtest_filter=-${EXCLUDE}"
                WORKING_DIRECTORY "${WORKING_DIRECTORY}" TIMEOUT 60
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "Listing the cases of ${PROGRAM} failed (${status}):\n${listing}${errors}")
endif()

# The listing: "Suite." at the start of a line, then its cases indented by two spaces; either may
# be followed by "  # ..." naming the type or parameter.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*" "" line "${line}")
  if(line MATCHES "^([^ ]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(cases_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND NOT line MATCHES "^  DISABLED_")
    math(EXPR cases_${suite} "${cases_${suite}} + 1")
  endif()
endforeach()

set(text "# Generated from ${PROGRAM} --gtest_list_tests: one test per GoogleTest suite.\n")
foreach(suite IN LISTS suites)
  if(cases_${suite} EQUAL 0)
    continue()
  endif()
  math(EXPR cost "${cases_${suite}} * ${CASE_COST}")
  string(APPEND text
         "add_test([==[${suite}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
         "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==] "
         "TIMEOUT ${TIMEOUT} COST ${cost})\n")
endforeach()
file(WRITE "${OUTPUT}" "${text}")
