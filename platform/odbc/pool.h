// The kept-connection pool behind KeepConnections: idle sessions by login, and disconnected
// handles kept for the next connect. Private to the ODBC layer: the connection code
// (connection.cpp) owns the handles, the pool (pool.cpp) only holds and hands them back.
#pragma once

#include <memory>
#include <string>

#include "platform/odbc/odbc.h"

namespace odbc::detail {

// A connection handle with its statements (defined by the connection code; the pool holds it
// without looking inside).
struct DbcState;

// Given by the connection code.
// Disconnects a connected handle (it stays allocated), after freeing its prepared statements.
[[nodiscard]] bool DisconnectHandle(DbcState& state, Error& err);
// Frees the handle; the state then holds none.
void ReleaseHandle(DbcState& state);

// Given by the pool.
// True while sessions are kept (KeepConnections with a positive number).
bool Keeping();
// What identifies a login: sessions are handed back only to the same data source, user and
// password.
std::string LoginKey(const std::string& dsn, const std::string& user,
                     const std::string& password);
// For an open: the most recently kept session of the login (reused true, dbms its DBMS name),
// else a spare disconnected handle (reused false), else nothing. Nothing while not keeping.
[[nodiscard]] std::shared_ptr<DbcState> TakeKept(const std::string& key, std::string& dbms,
                                                bool& reused);
// For a close: offers a connected session fit to be used again. True when it is kept (the
// caller drops its reference); false when not keeping (state unchanged) or when the kept
// sessions were full: then the offered one is kept and `state` is the one kept longest, which
// the caller closes in its place.
[[nodiscard]] bool OfferKept(std::shared_ptr<DbcState>& state, const std::string& key,
                             const std::string& dbms);
// Closes a session for good (disconnecting it first when connected); its handle goes to the
// spares, or is freed when they are full.
void Retire(std::shared_ptr<DbcState> state, bool connected);

}  // namespace odbc::detail
