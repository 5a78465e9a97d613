# How a GoogleTest executable becomes ctest tests.
#
# With UPDATER_TEST_SHARDS off (the dev preset), every test is a ctest test of its own, so
# `ctest -R NAME` picks single tests. With it on (the ci, asan and tsan presets that the test
# command runs), the executable runs as SHARDS ctest tests, each running its share of the tests
# in one process: a process per test cost a sanitized build 60 ms of start and exit each, a
# minute of CPU over the suite. NAME.shardIofN says which share; the tests of one process run
# in order, and a failure names its test in the output.
#
# updater_gtests(TARGET LABEL label SHARDS n [ENVIRONMENT ...] [ENVIRONMENT_MODIFICATION ...])
option(UPDATER_TEST_SHARDS "Run each unit test executable as a few ctest tests, not one per test" OFF)

function(updater_gtests target)
  cmake_parse_arguments(T "" "LABEL;SHARDS" "ENVIRONMENT;ENVIRONMENT_MODIFICATION" ${ARGN})
  if(NOT UPDATER_TEST_SHARDS)
    set(extra)
    if(T_ENVIRONMENT)
      list(APPEND extra ENVIRONMENT "${T_ENVIRONMENT}")
    endif()
    if(T_ENVIRONMENT_MODIFICATION)
      list(APPEND extra ENVIRONMENT_MODIFICATION "${T_ENVIRONMENT_MODIFICATION}")
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${T_LABEL} TIMEOUT 120 ${extra})
    return()
  endif()
  foreach(i RANGE 1 ${T_SHARDS})
    math(EXPR index "${i} - 1")
    set(name ${target}.shard${i}of${T_SHARDS})
    add_test(NAME ${name} COMMAND ${target})
    set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT 600
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${index};${T_ENVIRONMENT}")
    if(T_ENVIRONMENT_MODIFICATION)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT_MODIFICATION "${T_ENVIRONMENT_MODIFICATION}")
    endif()
  endforeach()
endfunction()
