# Registers one CTest test per test suite of an executable, listed when ctest starts, for a
# tree where starting a test process is dear: under the sanitizers each process spends half
# a second on loading before its first test, and most unit tests take a few milliseconds.
#   mirovane_test_suites(TARGET [PROPERTIES name value ...])
function(mirovane_test_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PROPERTIES")
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  # Runs inside ctest: lists the executable's suites and adds a test for each.
  file(GENERATE OUTPUT ${script} CONTENT "
set(exe \"$<TARGET_FILE:${target}>\")
execute_process(COMMAND \"${CMAKE_COMMAND}\" -E env ASAN_OPTIONS=detect_leaks=0 \"\${exe}\" --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE listed TIMEOUT 60)
if(NOT listed EQUAL 0)
  # Shown as a failing test rather than lost: the executable is missing or cannot start.
  add_test(\"${target}:listing\" \"\${exe}\" --gtest_list_tests)
  return()
endif()
string(REPLACE \"\\n\" \";\" lines \"\${listing}\")
foreach(line IN LISTS lines)
  if(line MATCHES \"^([^ #][^ ]*)\\\\.( |$)\")
    set(suite \"\${CMAKE_MATCH_1}\")
    add_test(\"${target}:\${suite}\" \"\${exe}\" \"--gtest_filter=\${suite}.*\")
    set_tests_properties(\"${target}:\${suite}\" PROPERTIES ${arg_PROPERTIES})
  endif()
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
