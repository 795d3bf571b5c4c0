// Every mail-changing request (201, 202, 204, 205, 206, 207, 209, with and without aliases and
// lists), on the web server's own route and through the execution proxy, run once to count its
// steps: each replacement of a mail server file (the account and alias tables the tools
// rewrite, a list's member files; counted by a library preloaded into the service, the proxy
// and the tools) and the commit. Then run again for every step k: failing at k (as on a full
// disk) and with the service killed right after k (and before the first step), and with the
// commit failing.
// A request that did not answer OK is sent again, as a client would; after a kill or a failed
// commit also, in a run of its own, a different request on the same user or section (the
// dialog opened again with other values, one that keeps the password, one that switches mail
// use off): whatever comes next finishes or undoes what the cut off request left. After each run one invariant holds:
//   - the accounts and aliases on the mail server are exactly those the user table names, and
//     a mailbox folder is there only for an account;
//   - no list holds less than the database says: every address a section's list held stays
//     there while its user is still a member of a section that names the list, and an
//     address of no user while a section names the list;
//   - nor more: an address the database took off a list is gone from it, and a list no
//     section names any more is empty;
//   - the request's change is stored (the request sent again finished it), or the different
//     request's.
// On PostgreSQL; on SQLite the kills followed by a different request (the failing commit is a
// deferred check of PostgreSQL's).

#include "server/maintenance/tests/mailfault_fixture.h"

namespace mainttest {
namespace {

// One case a request and route, so that they run side by side.
TEST_P(MailFaultTest, Add204WithoutAlias) { DriveRoute(0, false); }
TEST_P(MailFaultTest, Add204WithoutAliasThroughTheProxy) { DriveRoute(0, true); }
TEST_P(MailFaultTest, Add204WithAlias) { DriveRoute(1, false); }
TEST_P(MailFaultTest, Add204WithAliasThroughTheProxy) { DriveRoute(1, true); }
TEST_P(MailFaultTest, Change205AliasAndPassword) { DriveRoute(2, false); }
TEST_P(MailFaultTest, Change205AliasAndPasswordThroughTheProxy) { DriveRoute(2, true); }
TEST_P(MailFaultTest, Change205MailUseOff) { DriveRoute(3, false); }
TEST_P(MailFaultTest, Change205MailUseOffThroughTheProxy) { DriveRoute(3, true); }
TEST_P(MailFaultTest, Change205MailUseOnWithAlias) { DriveRoute(4, false); }
TEST_P(MailFaultTest, Change205MailUseOnWithAliasThroughTheProxy) { DriveRoute(4, true); }
TEST_P(MailFaultTest, Delete206WithAliasAndList) { DriveRoute(5, false); }
TEST_P(MailFaultTest, Delete206WithAliasAndListThroughTheProxy) { DriveRoute(5, true); }
TEST_P(MailFaultTest, Member207IntoASectionWithAList) { DriveRoute(6, false); }
TEST_P(MailFaultTest, Member207IntoASectionWithAListThroughTheProxy) { DriveRoute(6, true); }
TEST_P(MailFaultTest, Member209OutOfASectionWithAList) { DriveRoute(7, false); }
TEST_P(MailFaultTest, Member209OutOfASectionWithAListThroughTheProxy) { DriveRoute(7, true); }
TEST_P(MailFaultTest, Section201WithAFreeList) { DriveRoute(8, false); }
TEST_P(MailFaultTest, Section201WithAFreeListThroughTheProxy) { DriveRoute(8, true); }
TEST_P(MailFaultTest, Section202ToAnotherList) { DriveRoute(9, false); }
TEST_P(MailFaultTest, Section202ToAnotherListThroughTheProxy) { DriveRoute(9, true); }
TEST_P(MailFaultTest, Section202KeepingItsList) { DriveRoute(10, false); }
TEST_P(MailFaultTest, Section202KeepingItsListThroughTheProxy) { DriveRoute(10, true); }

INSTANTIATE_TEST_SUITE_P(Db, MailFaultTest,
                         ::testing::Values(testsupport::DbKind::Postgres,
                                           testsupport::DbKind::SQLite),
                         testsupport::DbParamName);

}  // namespace
}  // namespace mainttest
