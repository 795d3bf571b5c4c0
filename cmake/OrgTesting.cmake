# org_add_gtest(<target> SOURCES <files...> [LIBS <targets...>] [DB])
# Builds a GoogleTest executable linked with the test support library and registers each
# test case with CTest. DB marks tests that need the PostgreSQL test cluster (started once
# per ctest run by the pg_cluster fixture). Every test sees ORGTEST_BIN_DIR (the build's
# binaries), ORGTEST_SOURCE_DIR, ORGTEST_WORK_DIR (scratch space; each test process keeps its
# ODBC files in a folder there, removed at exit unless ORGTEST_KEEP_WORK=1), the cluster's
# ORGTEST_PG_HOST/PORT/USER/PASSWORD and ORGTEST_ODBC_DRIVER_DIR. Tests added with add_test can
# take the same list: set_tests_properties(t PROPERTIES ENVIRONMENT "${ORGTEST_ENV}").
set(ORGTEST_PG_PORT 55433 CACHE STRING "Port of the PostgreSQL cluster that the tests start")
# The cluster folder sits in /tmp: the postgres account must reach it when the tests run as root.
set(ORGTEST_PG_DIR /tmp/orgtest-pg-${ORGTEST_PG_PORT})
set(ORGTEST_ENV
  "ORGTEST_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
  "ORGTEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
  "ORGTEST_WORK_DIR=${CMAKE_BINARY_DIR}/testwork"
  "ORGTEST_PG_HOST=127.0.0.1"
  "ORGTEST_PG_PORT=${ORGTEST_PG_PORT}"
  "ORGTEST_PG_USER=postgres"
  "ORGTEST_PG_PASSWORD=orgtest"
  "ORGTEST_ODBC_DRIVER_DIR=/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/odbc"
  "QT_QPA_PLATFORM=offscreen"
)

function(org_add_gtest target)
  cmake_parse_arguments(ARG "DB" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE testsupport ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  set(props TIMEOUT 300)
  if(ARG_DB)
    list(APPEND props FIXTURES_REQUIRED pg_cluster)
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    TEST_LIST ${target}_TESTS PROPERTIES ${props})
  # A list-valued property does not survive the discovery's PROPERTIES, so the environment is
  # set by a script that ctest runs after the discovered tests are known.
  set(env_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_env.cmake)
  file(WRITE ${env_script}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES ENVIRONMENT \"${ORGTEST_ENV}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_script})
endfunction()
