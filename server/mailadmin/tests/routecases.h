// The two routes to the mail server's folder (the folder itself, or the proxy on another
// machine) and the test names of the cases run on each route, or on each route and database.
#pragma once

#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "tests/support/testdb.h"

namespace mailtest {

enum class Route { Local, Proxy };

inline std::string RouteName(const ::testing::TestParamInfo<Route>& info) {
  return info.param == Route::Local ? "Local" : "Proxy";
}

using RouteAndDb = std::tuple<Route, testsupport::DbKind>;

// Every route on both databases.
inline auto RoutesAndDbs() {
  return ::testing::Combine(::testing::Values(Route::Local, Route::Proxy),
                            ::testing::Values(testsupport::DbKind::SQLite,
                                              testsupport::DbKind::Postgres));
}

inline std::string RouteAndDbName(const ::testing::TestParamInfo<RouteAndDb>& info) {
  return std::string(std::get<0>(info.param) == Route::Local ? "Local" : "Proxy") +
         testsupport::DbKindName(std::get<1>(info.param));
}

}  // namespace mailtest
