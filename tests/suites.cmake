# Registers one CTest test per test suite of an executable, listed when ctest starts, for a
# tree where starting a test process is dear: under the sanitizers each process spends half
# a second on loading before its first test, and most unit tests take a few milliseconds.
# Suites named after ALONE still run one test per process: their tests take names on the
# desktop's bus that the test before has not always given back yet on a busy machine.
#   mirovane_test_suites(TARGET [ALONE suite ...] [PROPERTIES name value ...])
function(mirovane_test_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "ALONE;PROPERTIES")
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
set(alone \"${arg_ALONE}\")
set(at -1)
foreach(line IN LISTS lines)
  if(line MATCHES \"^([^ #][^ ]*)\\\\.( |$)\")
    set(suite \"\${CMAKE_MATCH_1}\")
    list(FIND alone \"\${suite}\" at)  # ctest reads this script under old policies: no IN_LIST
    if(at EQUAL -1)
      add_test(\"${target}:\${suite}\" \"\${exe}\" \"--gtest_filter=\${suite}.*\")
      set_tests_properties(\"${target}:\${suite}\" PROPERTIES ${arg_PROPERTIES})
    endif()
  elseif(NOT at EQUAL -1 AND line MATCHES \"^  ([^ ]+)\")
    add_test(\"\${suite}.\${CMAKE_MATCH_1}\" \"\${exe}\" \"--gtest_filter=\${suite}.\${CMAKE_MATCH_1}\")
    set_tests_properties(\"\${suite}.\${CMAKE_MATCH_1}\" PROPERTIES ${arg_PROPERTIES})
  endif()
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
