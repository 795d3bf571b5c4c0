# org_add_gtest(<target> SOURCES <files...> [LIBS <targets...>] [DB] [THREADS]
#               [LABELS <labels...>] [HTTP_CASES <regex>] [TIMEOUT <seconds>]
#               [COSTS <regex> <seconds> [<regex> <seconds>...]])
# Builds a GoogleTest executable linked with the test support library and registers each
# test case with CTest. DB marks tests that need the PostgreSQL test cluster (started once
# per ctest run by the pg_cluster fixture, on a free port of its own).
# COSTS gives the cases whose full name matches a regex the CTest COST of about the seconds
# they take, so that a parallel run starts them first even where CTest has no timings of its
# own yet (a fresh build): a long case started last would hold the run up alone.
#
# Labels (ctest -L NAME) say what a test needs, so that each is true of every test it selects:
#   unit      no database, no server program and no peer server: the seconds-long edit loop
#   server    starts a peer server (FTP, SMTP, HTTP on loopback, the execution proxy) or a
#             server program, without the database (LABELS server)
#   database  runs on SQLite and PostgreSQL (DB; starts the cluster)
#   http      drives the real orgshift_s over HTTP (LABELS http; with HTTP_CASES only the cases
#             whose full name matches the regex, the others run in process)
#   batch     everything under batch/, document everything under documents/ (with one of the
#             labels above)
#   threads   starts a thread in the test's own process: every server, http and document test,
#             and those of a program declared THREADS (its code or the test starts threads).
#             ./test.sh runs them under ThreadSanitizer too. A test program without the label
#             fails the test that starts a thread (the test support library watches thread
#             starts), so a threaded test cannot be left out of that run unnoticed.
# A test is unit unless it is DB, server or http.
# Every test sees ORGTEST_BIN_DIR (the build's binaries), ORGTEST_SOURCE_DIR, ORGTEST_WORK_DIR
# (scratch space; each test process keeps its ODBC files in a folder there, removed at exit
# unless ORGTEST_KEEP_WORK=1), the cluster's ORGTEST_PG_HOST/USER/PASSWORD, ORGTEST_PG_STATE_DIR
# (where the cluster's port is recorded per ctest run; the test support library reads it) and
# ORGTEST_ODBC_DRIVER_DIR. Tests added with add_test can take the same list:
# set_tests_properties(t PROPERTIES ENVIRONMENT "${ORGTEST_ENV}").
set(ORGTEST_PG_STATE_DIR ${CMAKE_BINARY_DIR}/testwork/pg-runs)
set(ORGTEST_ENV
  "ORGTEST_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
  "ORGTEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
  "ORGTEST_WORK_DIR=${CMAKE_BINARY_DIR}/testwork"
  "ORGTEST_PG_HOST=127.0.0.1"
  "ORGTEST_PG_STATE_DIR=${ORGTEST_PG_STATE_DIR}"
  "ORGTEST_PG_USER=postgres"
  "ORGTEST_PG_PASSWORD=orgtest"
  "ORGTEST_ODBC_DRIVER_DIR=/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/odbc"
  "QT_QPA_PLATFORM=offscreen"
)
if(ORG_SANITIZE)
  # Every finding fails the test. Leak detection is off: the ODBC driver manager loads and
  # unloads modules whose allocations it keeps, and a report about an unloaded module cannot
  # be told apart from ours (it has no name to suppress). The batch tests preload the fake
  # clock library into the programs, ahead of the sanitizer's runtime: allowed.
  list(APPEND ORGTEST_ENV
    "ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=1:strict_string_checks=1:verify_asan_link_order=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    "TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=${CMAKE_SOURCE_DIR}/cmake/tsan.supp")
endif()

function(org_add_gtest target)
  cmake_parse_arguments(ARG "DB;THREADS" "HTTP_CASES;TIMEOUT" "SOURCES;LIBS;LABELS;COSTS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  # A test is in the tests' layer wherever its folder is (cmake/OrgModules.cmake).
  set_property(TARGET ${target} PROPERTY ORG_LAYER_FOLDER tests)
  # testsupport_startup sets the database engines up as the server does, before any test runs.
  target_link_libraries(${target} PRIVATE testsupport testsupport_startup ${ARG_LIBS} GTest::gmock
    GTest::gtest_main)
  # The test's own helper headers, beside its sources.
  set(folders)
  foreach(src IN LISTS ARG_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(folder ${abs} DIRECTORY)
    list(APPEND folders ${folder})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  org_local_headers(${target} ${folders})
  set(labels ${ARG_LABELS})
  if(ARG_DB)
    list(APPEND labels database)
  elseif(NOT "http" IN_LIST labels AND NOT "server" IN_LIST labels)
    list(APPEND labels unit)
  endif()
  foreach(area batch documents)
    if(CMAKE_CURRENT_SOURCE_DIR MATCHES "^${CMAKE_SOURCE_DIR}/${area}(/|$)")
      string(REGEX REPLACE "s$" "" areaLabel ${area})
      list(APPEND labels ${areaLabel})
    endif()
  endforeach()
  if(ARG_THREADS OR labels MATCHES "(^|;)(server|http|document)(;|$)")
    list(APPEND labels threads)
  endif()
  list(REMOVE_DUPLICATES labels)
  set(env ${ORGTEST_ENV})
  if(NOT "threads" IN_LIST labels)
    list(APPEND env "ORGTEST_SINGLE_THREADED=1")
  endif()
  # With HTTP_CASES, "http" goes only to the matching cases.
  set(httpLabels ${labels})
  if(ARG_HTTP_CASES)
    list(APPEND httpLabels http)
    list(REMOVE_DUPLICATES httpLabels)
    list(REMOVE_ITEM labels http)
  endif()
  # TIMEOUT: the seconds a case may take before CTest ends it (300 unless given). A sanitized
  # build runs several times slower, and more so on a busy machine: its limit is three times
  # that, so that only a case that hangs reaches it.
  set(timeout 300)
  if(ARG_TIMEOUT)
    set(timeout ${ARG_TIMEOUT})
  endif()
  if(ORG_SANITIZE)
    math(EXPR timeout "${timeout} * 3")
  endif()
  set(props TIMEOUT ${timeout})
  if(ARG_DB)
    list(APPEND props FIXTURES_REQUIRED pg_cluster)
  endif()
  # NO_PRETTY_VALUES: a case's name ends with its parameter's name (Db/Case/SQLite), without
  # the " # GetParam() = ..." that would otherwise follow it; CTest keeps its timings per name
  # up to the first blank, so such a name never got its timing back.
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES
    TEST_LIST ${target}_TESTS PROPERTIES ${props})
  # A list-valued property does not survive the discovery's PROPERTIES, so the environment and
  # the labels are set by a script that ctest runs after the discovered tests are known.
  set(env_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_env.cmake)
  # For org_add_tier_targets: which labels this program's tests may carry.
  set_property(TARGET ${target} PROPERTY ORG_TEST_LABELS ${httpLabels})
  set_property(GLOBAL APPEND PROPERTY ORG_GTEST_TARGETS ${target})
  file(WRITE ${env_script}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES ENVIRONMENT \"${env}\"\n"
    "    LABELS \"${labels}\")\n"
    "endif()\n")
  if(ARG_HTTP_CASES)
    file(APPEND ${env_script}
      "foreach(t IN LISTS ${target}_TESTS)\n"
      "  if(t MATCHES \"${ARG_HTTP_CASES}\")\n"
      "    set_tests_properties(\${t} PROPERTIES LABELS \"${httpLabels}\")\n"
      "  endif()\n"
      "endforeach()\n")
  endif()
  if(ARG_COSTS)
    list(LENGTH ARG_COSTS n)
    math(EXPR last "${n} - 1")
    file(APPEND ${env_script} "foreach(t IN LISTS ${target}_TESTS)\n")
    foreach(i RANGE 0 ${last} 2)
      math(EXPR j "${i} + 1")
      list(GET ARG_COSTS ${i} regex)
      list(GET ARG_COSTS ${j} seconds)
      file(APPEND ${env_script}
        "  if(t MATCHES \"${regex}\")\n"
        "    set_tests_properties(\${t} PROPERTIES COST ${seconds})\n"
        "  endif()\n")
    endforeach()
    file(APPEND ${env_script} "endforeach()\n")
  endif()
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_script})
endfunction()

# org_add_preload(<target> <source>)
# A library that a test preloads (LD_PRELOAD) into a program to watch or fail some of its calls.
# It is built without the sanitizers: their runtimes come with the program it is preloaded into.
function(org_add_preload target source)
  add_library(${target} MODULE ${source})
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  if(ORG_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=all)
    target_link_options(${target} PRIVATE -fno-sanitize=all)
  endif()
endfunction()

# org_add_tier_targets(): a target per sanitizer run of ./test.sh that builds what the tests of
# that run need and no more: every program, library and preload of the project (a test may start
# any of them), and the test programs whose tests carry one of the run's labels. A sanitized build
# of the other test programs, or of the benchmarks, would never run.
#   tier_unit_document   ctest -L 'unit|document'
#   tier_threads         ctest -L threads
function(org_add_tier_targets)
  org_project_targets(targets)
  get_property(tests GLOBAL PROPERTY ORG_GTEST_TARGETS)
  foreach(tier unit_document threads)
    string(REPLACE "_" ";" wanted ${tier})
    set(deps)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      get_target_property(dir ${t} SOURCE_DIR)
      if(type MATCHES "^(UTILITY|INTERFACE_LIBRARY)$" OR dir MATCHES "^${CMAKE_SOURCE_DIR}/bench(/|$)")
        continue()
      endif()
      if(t IN_LIST tests)
        get_target_property(labels ${t} ORG_TEST_LABELS)
        set(match FALSE)
        foreach(l IN LISTS wanted)
          if(l IN_LIST labels)
            set(match TRUE)
          endif()
        endforeach()
        if(NOT match)
          continue()
        endif()
      endif()
      list(APPEND deps ${t})
    endforeach()
    add_custom_target(tier_${tier})
    add_dependencies(tier_${tier} ${deps})
  endforeach()
endfunction()
