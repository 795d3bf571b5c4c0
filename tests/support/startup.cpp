// Linked into every test program (org_add_gtest), ahead of anything a test does.
//
// The database engines run set up exactly as orgshift_s sets them up, through the same call,
// before anything can open a connection: no test can forget it, and no test sees an engine in a
// state the server never runs it in (SQLite with its memory statistics on takes a lock on every
// allocation that the server never takes).
//
// A test program that is not labelled "threads" (cmake/OrgTesting.cmake sets
// ORGTEST_SINGLE_THREADED for it) fails the test that starts a thread, so that a threaded test
// cannot stay out of the ThreadSanitizer run unnoticed; the database layer's own threads, which
// every connection starts, are left out.
#include <dlfcn.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/odbc/odbc.h"

namespace {

const bool kEnginesSetUp = [] {
  if (!odbc::TuneForServer()) {
    std::fputs("test start-up: the database engines could not be set up as the server sets them "
               "up (SQLite had already started)\n",
               stderr);
    std::abort();
  }
  return true;
}();

bool SingleThreaded() {
  static const bool single = [] {
    const char* v = std::getenv("ORGTEST_SINGLE_THREADED");
    return v && std::strcmp(v, "1") == 0;
  }();
  return single;
}

}  // namespace

// Every thread of the program starts here (the C++ library, Qt and libcurl included), then
// goes on to the C library's (or a sanitizer's) pthread_create.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  // The database layer's own threads (a login's, the statement limit's watch) are a part of
  // every connection; the layer's and the server's threaded tests run them under
  // ThreadSanitizer.
  if (SingleThreaded() && !odbc::StartingOwnThread()) {
    ADD_FAILURE() << "this test starts a thread, but its program is not labelled \"threads\": "
                     "declare it THREADS in org_add_gtest, so that it runs under "
                     "ThreadSanitizer too";
  }
  return next(thread, attr, start, arg);
}
