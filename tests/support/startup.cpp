// Linked into every test program (org_add_gtest), ahead of anything that could open a database
// connection: the database engines run set up exactly as orgshift_s sets them up, through the
// same call, so that no test can forget it and no test sees the engines in a way the server
// never runs them (SQLite with its memory statistics on takes a lock the server never takes).
#include <cstdio>
#include <cstdlib>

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

}  // namespace
