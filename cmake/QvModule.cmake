# qv_module(<name> SOURCES ... DEPS ...): one library target per module folder.
# Every module includes headers as "module/header.h" from src/.
function(qv_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
endfunction()

# qv_test(<name> SOURCES ... DEPS ... [LABELS ...]): a GoogleTest executable
# whose cases are registered with CTest. Labels let a quick loop skip slow
# or environment-heavy suites (ctest -L / -LE).
function(qv_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock test_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(labels unit)
  if(T_LABELS)
    set(labels ${T_LABELS})
  endif()
  # Listing the cases runs the binary; under ASan on a loaded machine its
  # start and leak check can take longer than the default 5 s. Each case
  # also ends itself a little after the runner's limit (see test_main.cpp).
  math(EXPR self_limit "${T_TIMEOUT} + 10")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "QV_TEST_TIME_LIMIT=${self_limit}")
endfunction()

# qv_bench(<name> SOURCES ... DEPS ...): a Google Benchmark executable.
function(qv_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
endfunction()
