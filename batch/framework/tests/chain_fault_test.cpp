// Every program of every chain stopped at every one of its steps. A chain runs once on seeded
// data as the scheduler runs it (run-chain.sh), counting each program's steps (statements,
// commits and file changes: the preloaded step library); then, for each program and each step
// k, the chain runs again from the same seed with that program killed (SIGKILL) at step k, or
// with step k failing (a statement error, a write that fails as on a full disk). The chain then
// runs again the same day and the next day, as the scheduler would. After every run:
//   - every source row is still in its source, or counted or moved exactly once;
//   - no backup file holds less than before;
//   - no file outside the family's folder changed;
//   - a chain that did not complete says so in its flag and its exit status;
// and after the next day's run the family's tables are those of a run that was never stopped.
// One test per program and database, so that a parallel run spreads them.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "batch/framework/testing/harness.h"
#include "tests/support/process.h"
#include "tests/support/testdb.h"

namespace {

namespace fs = std::filesystem;
using testsupport::DbKind;
using testsupport::Exec;
using testsupport::Rows;

const std::string kToday = "2026-12-14 03:00:00";
const std::string kAgain = "2026-12-14 05:00:00";
const std::string kNextDay = "2026-12-15 03:00:00";

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> Lines(odbc::Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  for (const auto& r : Rows(conn, sql)) {
    std::string s;
    for (const auto& v : r) s += (s.empty() ? "" : "|") + v;
    out.push_back(s);
  }
  return Sorted(out);
}

// Lines of every file under folder (by name), for the backups.
std::map<std::string, std::vector<std::string>> FileLines(const std::string& folder) {
  std::map<std::string, std::vector<std::string>> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.is_regular_file()) out[e.path().filename().string()] = Sorted(battest::ReadTextLines(e.path().string()));
  return out;
}

// a holds every line of b (as many times).
bool Holds(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::includes(a.begin(), a.end(), b.begin(), b.end());
}

struct Chain;
class ChainFaultTest;

// What a chain needs: its programs (the last one the error-log mailer when mailer), its own
// keys and folders, the seed, the check of its sources and its tables' state.
struct Chain {
  std::string family;
  std::vector<std::string> programs;
  bool mailer;      // the last program only mails (it writes no flag)
  std::string backup;  // the backup folder under the family folder ("" none)
  std::function<void(ChainFaultTest&)> setup;
  std::function<void(ChainFaultTest&)> seed;
  // The invariant on sources and results; adds failures with the context.
  std::function<void(ChainFaultTest&, const std::string&)> check;
  // The family's tables, as sorted lines without update stamps.
  std::function<std::vector<std::string>(ChainFaultTest&)> state;
  // Adds a source row of an earlier day, as the service may write one while the chain runs
  // (equal to one seeded), and to seeded_ (null: the chain reads no such rows).
  std::function<void(ChainFaultTest&)> late = nullptr;
};

const std::vector<Chain>& Chains();

using Param = std::tuple<DbKind, std::string>;  // database, "family/program"

class ChainFaultTest : public ::testing::TestWithParam<Param> {
 public:
  odbc::Connection conn_;
  testsupport::TestDb db_;
  std::unique_ptr<battest::BatchFamily> fam_;
  battest::SmtpServer smtp_;
  battest::KeyTable keys_;
  std::unique_ptr<testsupport::TempDir> outside_;
  std::unique_ptr<testsupport::TempDir> bin_;
  std::vector<std::string> seeded_;  // the source rows as seeded, sorted
  std::vector<std::string> late_;    // the rows of seeded_ that came late
  size_t mailsAtSeed_ = 0;           // the mails the SMTP server held when the seed was laid

  std::string Dir(const std::string& sub) const { return fam_->dir() + "/" + sub; }

 protected:
  void SetUp() override {
    const std::string which = std::get<1>(GetParam());
    family_ = which.substr(0, which.find('/'));
    program_ = which.substr(which.find('/') + 1);
    for (const Chain& c : Chains())
      if (c.family == family_) chain_ = &c;
    ASSERT_NE(chain_, nullptr);
    ASSERT_TRUE(smtp_.Launch());
    std::string err;
    if (!testsupport::CreateTestDb(std::get<0>(GetParam()), db_, err)) GTEST_SKIP() << err;
    conn_ = db_.Connect();
    ASSERT_TRUE(smtp_.Ready());
    outside_ = std::make_unique<testsupport::TempDir>();
    ASSERT_TRUE(battest::WriteTextFile(outside_->path() + "/keep.txt", "outside\r\n"));
    // The chain runner starts the programs from here: each with the fake clock and the step
    // library preloaded (the runner's own shell without them: the clock library's shared
    // state would go with the first subshell that ends).
    bin_ = std::make_unique<testsupport::TempDir>();
    fs::create_symlink(testsupport::BinDir() + "/batchlock", bin_->path() + "/batchlock");
    for (const std::string& p : chain_->programs) {
      const std::string wrapper = bin_->path() + "/" + p;
      ASSERT_TRUE(battest::WriteTextFile(
          wrapper,
          "#!/bin/sh\nexport LD_PRELOAD=\"$ORGTEST_CHAIN_PRELOAD\" FAKETIME=\"$ORGTEST_CHAIN_TIME\" "
          "FAKETIME_DONT_FAKE_MONOTONIC=1 NO_FAKE_STAT=1\nexec " + testsupport::BinDir() + "/" + p +
              "\n",
          true));
      fs::permissions(wrapper, fs::perms::owner_all);
    }
  }

  // A fresh family folder and database contents, seeded.
  void Fresh() {
    fam_ = std::make_unique<battest::BatchFamily>(family_, db_);
    keys_ = fam_->CommonKeys(smtp_.address());
    for (const char* t : {"T_SECMEMBER", "ACCESS_INFO", "ACCESS_TIME_BAT", "ACCESS_PAGE_BAT",
                          "LOG_GET", "LOG_GET_BAT", "LOG_BBS_GET", "LOG_BBS_BAT", "RESERVE_INFO",
                          "RSV_APPROVE_STATUS", "SHISETSU_MST", "ZAISEKI_INFO", "SCHEDULE_INFO",
                          "ZAI_TAIYOU_TBL", "BATCH_MARK"})
      Exec(conn_, std::string("DELETE FROM ") + t);
    battest::AddAdmin(conn_, "admin1", "20260101", "99999999");
    chain_->setup(*this);
    fam_->WriteConfig(keys_);
    chain_->seed(*this);
    mailsAtSeed_ = smtp_.Mails().size();
    late_.clear();
    backups_.clear();
  }

  struct ChainRun {
    int exit = -1;
    std::string output;
  };
  // run-chain.sh over the family's programs at a fake time, with the step library told what
  // to do (mode "" for nothing).
  ChainRun RunChain(const std::string& at, const std::string& mode, const std::string& program,
                    long step, const std::string& countFile = "",
                    std::vector<std::string> programs = {}) {
    std::vector<std::string> env = db_.Environment();
    env.push_back(std::string("ORGTEST_CHAIN_PRELOAD=") + ORGTEST_LIBFAKETIME + ":" + ORGTEST_STEP_FAULT);
    env.push_back("ORGTEST_CHAIN_TIME=" + at);
    env.push_back("ORGTEST_STEP_PROGRAM=" + program);
    env.push_back("ORGTEST_STEP_MODE=" + mode);
    env.push_back("ORGTEST_STEP_AT=" + std::to_string(step));
    env.push_back("ORGTEST_STEP_COUNT_FILE=" + countFile);
    env.push_back("ORGTEST_STEP_SKIP=" + fam_->logDir());
    std::vector<std::string> argv = {"bash", testsupport::SourceDir() + "/scripts/schedule/run-chain.sh",
                                     bin_->path()};
    if (programs.empty()) programs = chain_->programs;
    argv.insert(argv.end(), programs.begin(), programs.end());
    // The mailer runs after a failure too.
    if (chain_->mailer && programs.back() == chain_->programs.back())
      argv.insert(argv.end() - 1, "--");
    ChainRun r;
    r.exit = testsupport::Run(argv, fam_->dir(), env, &r.output);
    return r;
  }

  // The invariant after a run of the chain at `at`.
  void Check(const ChainRun& run, const std::string& at, const std::string& context) {
    const std::string ctx = context + " (exit " + std::to_string(run.exit) + ")\n" + run.output;
    chain_->check(*this, ctx);
    if (!chain_->backup.empty()) {
      auto now = FileLines(Dir(chain_->backup));
      for (const auto& [name, lines] : backups_)
        EXPECT_TRUE(now.count(name) && Holds(now[name], lines))
            << "backup " << name << " lost lines: " << ctx;
      backups_ = now;
    }
    EXPECT_EQ(battest::ReadBytes(outside_->path() + "/keep.txt"), "outside\r\n") << ctx;
    EXPECT_EQ(fs::directory_iterator(outside_->path())->path().filename(), "keep.txt") << ctx;
    // A flag line of the day with status 0 by the chain's last flag writer is a completed chain.
    const auto flag = fam_->Flag();
    const std::string lastWriter =
        chain_->programs[chain_->programs.size() - (chain_->mailer ? 2 : 1)];
    const bool flagDone = flag && flag->program == lastWriter &&
                          flag->date == battest::SlashDateOf(at) && flag->status == "0";
    const bool mailerStopped = chain_->mailer && context.find(chain_->programs.back()) != std::string::npos;
    if (run.exit == 0) {
      EXPECT_TRUE(flagDone) << "a chain that exited 0 left " << fam_->FlagText() << ": " << ctx;
    } else if (!mailerStopped) {
      EXPECT_FALSE(flagDone) << "a chain that failed left " << fam_->FlagText() << ": " << ctx;
    }
  }

  std::string family_, program_;
  const Chain* chain_ = nullptr;
  std::map<std::string, std::vector<std::string>> backups_;
};

// The counted steps of the program, the reference state after the next day, and the exit
// statuses of the two clean runs; then every step stopped both ways.
TEST_P(ChainFaultTest, EveryStepStopped) {
  if (IsSkipped() || HasFatalFailure()) return;
  Fresh();
  const std::string countFile = bin_->path() + "/steps.txt";
  ChainRun first = RunChain(kToday, "count", program_, 0, countFile);
  Check(first, kToday, "clean run");
  const std::string text = battest::ReadBytes(countFile);
  fs::remove(countFile);
  ASSERT_FALSE(text.empty()) << program_ << " was not counted: " << first.output;
  const long steps = std::stol(text);
  // Every run below but the counted one is followed by a row of an earlier day that comes
  // late, before the chain runs again: it must reach the family's results once, like the rest.
  auto late = [&] {
    if (chain_->late) chain_->late(*this);
  };
  late();
  ChainRun next = RunChain(kNextDay, "", "", 0);
  Check(next, kNextDay, "clean next day");
  ASSERT_EQ(next.exit, 0) << next.output;
  const std::vector<std::string> reference = chain_->state(*this);
  EXPECT_GT(steps, 0);
  std::printf("%s: %ld steps\n", program_.c_str(), steps);
  // The late row arrives between this program and the next one of the chain.
  const auto at = std::find(chain_->programs.begin(), chain_->programs.end(), program_);
  const auto flagWriters = chain_->programs.end() - (chain_->mailer ? 1 : 0);
  if (chain_->late && at + 1 < flagWriters) {
    const std::string what = "a row added after " + program_;
    Fresh();
    RunChain(kToday, "", "", 0, "", {chain_->programs.begin(), at + 1});
    late();
    ChainRun rest = RunChain(kToday, "", "", 0, "", {at + 1, chain_->programs.end()});
    Check(rest, kToday, what);
    EXPECT_EQ(rest.exit, 0) << what << ": " << rest.output;
    ChainRun nextDay = RunChain(kNextDay, "", "", 0);
    Check(nextDay, kNextDay, what + ", then the next day");
    EXPECT_EQ(nextDay.exit, 0) << what << ": " << nextDay.output;
    EXPECT_EQ(chain_->state(*this), reference) << what;
    if (HasFailure()) return;
  }
  for (const char* mode : {"kill", "fail"}) {
    for (long k = 1; k <= steps; ++k) {
      const std::string what = program_ + " " + mode + " at step " + std::to_string(k) + " of " +
                               std::to_string(steps);
      Fresh();
      ChainRun faulted = RunChain(kToday, mode, program_, k);
      Check(faulted, kToday, what);
      late();
      ChainRun again = RunChain(kAgain, "", "", 0);
      Check(again, kAgain, what + ", then the same day again");
      ChainRun nextDay = RunChain(kNextDay, "", "", 0);
      Check(nextDay, kNextDay, what + ", then the next day");
      EXPECT_EQ(nextDay.exit, 0) << what << ": " << nextDay.output;
      EXPECT_EQ(chain_->state(*this), reference) << what;
      if (HasFailure()) return;  // the first stop that breaks the chain says enough
    }
  }
}

// The chain's lock covers the time between its programs: a qelta00 started by hand between
// two programs of a running chain (here, by a step of the chain that starts it as an outside
// process would, without the chain's descriptor) is refused with 75 and changes nothing, and
// a second chain started meanwhile starts nothing.
class ChainLockTest : public testsupport::DbTest {};

TEST_P(ChainLockTest, ProgramsAndChainsStartedMeanwhileAreRefused) {
  battest::BatchFamily fam("qelta", db_);
  battest::KeyTable keys = fam.CommonKeys();
  battest::SetKey(keys, "SENDMAIL_SERVICE", "0");
  for (const char* k : {"INPUT_FILE_PATH", "OUTPUT_FILE_PATH", "BACKUP_FILE_PATH"})
    battest::SetKey(keys, k, fam.dir());
  for (const char* k : {"INPUT_FILE_NAME01", "OUTPUT_FILE_NAME01"}) battest::SetKey(keys, k, "t.txt");
  for (const char* k : {"INPUT_FILE_NAME02", "OUTPUT_FILE_NAME02"}) battest::SetKey(keys, k, "p.txt");
  fam.WriteConfig(keys);
  // A binaries folder with the real programs and one step of our own.
  testsupport::TempDir bin;
  for (const char* p : {"batchlock", "qelta00", "qelta02"})
    fs::create_symlink(testsupport::BinDir() + "/" + p, bin.path() + "/" + p);
  const std::string meanwhile = bin.path() + "/qelta01";
  ASSERT_TRUE(battest::WriteTextFile(
      meanwhile,
      "#!/bin/bash\n"
      "env -u BATCH_CHAIN_LOCK_FD " + testsupport::BinDir() + "/qelta00 9<&- 2>/dev/null; echo $? > alone.txt\n"
      "bash " + testsupport::SourceDir() + "/scripts/schedule/run-chain.sh " + bin.path() +
          " qelta00 9<&- 2>/dev/null; echo $? > second.txt\n",
      true));
  fs::permissions(meanwhile, fs::perms::owner_all);
  std::string out;
  std::vector<std::string> env = db_.Environment();
  const int rc = testsupport::Run({"bash", testsupport::SourceDir() + "/scripts/schedule/run-chain.sh",
                                   bin.path(), "qelta00", "qelta01", "qelta02"},
                                  fam.dir(), env, &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(battest::ReadBytes(fam.dir() + "/alone.txt"), "75\n");
  EXPECT_EQ(battest::ReadBytes(fam.dir() + "/second.txt"), "75\n");
  EXPECT_EQ(fam.FlagText().substr(0, 8), "qelta02,") << out;
  // Without the chain, the same program runs.
  EXPECT_EQ(fam.Run("qelta00").exitCode, 0);

  // A link at the lock's name is opened neither by the chain nor by a program (the open would
  // create the file it names, wherever that is), and nothing runs.
  const std::string lockPath = fam.flagPath() + ".lock";
  const std::string elsewhere = fam.dir() + "/elsewhere";
  fs::remove(lockPath);
  fs::create_symlink(elsewhere, lockPath);
  const std::string flagBefore = fam.FlagText();
  out.clear();
  EXPECT_EQ(testsupport::Run({"bash", testsupport::SourceDir() + "/scripts/schedule/run-chain.sh",
                              bin.path(), "qelta00", "qelta02"},
                             fam.dir(), env, &out),
            69)
      << out;
  EXPECT_NE(out.find("not a plain file"), std::string::npos) << out;
  EXPECT_EQ(fam.FlagText(), flagBefore);
  EXPECT_EQ(fam.Run("qelta00").exitCode, 1);
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::is_symlink(lockPath));
}

INSTANTIATE_TEST_SUITE_P(Db, ChainLockTest, ::testing::Values(DbKind::SQLite),
                         testsupport::DbParamName);

// A program that did its work but could not send every mail (exit status 3) does not stop the
// chain, which then ends with 3; a later failure stops it and gives its own status.
TEST(ChainRunner, NotAllMailedGoesOnAndIsReported) {
  testsupport::TempDir bin, work;
  for (auto [name, exit] : {std::pair{"x01", 3}, std::pair{"x02", 0}, std::pair{"x03", 1}}) {
    const std::string p = bin.path() + "/" + name;
    ASSERT_TRUE(battest::WriteTextFile(
        p, "#!/bin/sh\necho " + std::string(name) + " >> ran.txt\nexit " + std::to_string(exit) + "\n",
        true));
    fs::permissions(p, fs::perms::owner_all);
  }
  auto chain = [&](std::vector<std::string> programs) {
    std::vector<std::string> argv = {"bash", testsupport::SourceDir() + "/scripts/schedule/run-chain.sh",
                                     bin.path()};
    argv.insert(argv.end(), programs.begin(), programs.end());
    fs::remove(work.path() + "/ran.txt");
    std::string out;
    const int rc = testsupport::Run(argv, work.path(), {}, &out);
    return std::to_string(rc) + ":" + battest::ReadBytes(work.path() + "/ran.txt");
  };
  // Without the lock tool nothing runs: the chain could not hold its family's lock.
  EXPECT_EQ(chain({"x01", "x02"}), "69:");
  fs::create_symlink(testsupport::BinDir() + "/batchlock", bin.path() + "/batchlock");
  EXPECT_EQ(chain({"x01", "x02"}), "3:x01\nx02\n");
  EXPECT_EQ(chain({"x01", "x03", "x02"}), "1:x01\nx03\n");
  EXPECT_EQ(chain({"x02", "x01"}), "3:x02\nx01\n");
}

// ---- the chains ----

void QeltaSetup(ChainFaultTest& t) {
  for (const char* sub : {"handover", "backup"}) fs::create_directories(t.Dir(sub));
  battest::SetKey(t.keys_, "INPUT_FILE_PATH", t.Dir("handover"));
  battest::SetKey(t.keys_, "INPUT_FILE_NAME01", "access_time.txt");
  battest::SetKey(t.keys_, "INPUT_FILE_NAME02", "access_page.txt");
  battest::SetKey(t.keys_, "OUTPUT_FILE_PATH", t.Dir("handover"));
  battest::SetKey(t.keys_, "OUTPUT_FILE_NAME01", "access_time.txt");
  battest::SetKey(t.keys_, "OUTPUT_FILE_NAME02", "access_page.txt");
  battest::SetKey(t.keys_, "BACKUP_FILE_PATH", t.Dir("backup"));
}

void QeltaSeed(ChainFaultTest& t) {
  // Three days: two before the run date, and the run date itself (counted the next day). The
  // second user's id has characters that the hand-over files' CP932 holds only as themselves
  // (a full-width tilde and hyphen-minus): counted under any other name, it would be lost.
  int n = 0;
  for (const char* ymd : {"20261212", "20261213", "20261214"})
    for (const char* user : {"u1", "u2\xEF\xBD\x9E\xEF\xBC\x8D"})
      for (const char* hms : {"090000", "131500"})
        Exec(t.conn_,
             "INSERT INTO ACCESS_INFO (USER_ID,ACC_YMD,ACC_HMS,ACC_DATA_KBN,ACC_PAGE_KBN,"
             "ACC_DATA_KEY,ACC_SEC_CD) VALUES (?,?,?,'1',?,'key','S1')",
             {user, ymd, hms, std::to_string(1 + (n++ % 3))});
  // A day a finished chain counted (its raw rows deleted) and a raw row of it that came late:
  // it must be added to the day's counts, never counted in their place.
  Exec(t.conn_, "INSERT INTO ACCESS_TIME_BAT (ACC_BH_YMD,ACC_BH_USER_ID,ACC_BH_SEC_CD,"
                "ACC_BH_PAGE_KBN,ACC_BH_H09) VALUES ('20261211','u1','S1','1',2)");
  Exec(t.conn_, "INSERT INTO ACCESS_PAGE_BAT (ACC_BP_YMD,ACC_BP_USER_ID,ACC_BP_SEC_CD,"
                "ACC_BP_PAGE01) VALUES ('20261211','u1','S1',2)");
  Exec(t.conn_,
       "INSERT INTO ACCESS_INFO (USER_ID,ACC_YMD,ACC_HMS,ACC_DATA_KBN,ACC_PAGE_KBN,ACC_DATA_KEY,"
       "ACC_SEC_CD) VALUES ('u1','20261211','091500','1','1','key','S1')");
  t.seeded_ = Lines(t.conn_, "SELECT ACC_YMD, USER_ID, ACC_HMS, ACC_PAGE_KBN FROM ACCESS_INFO");
}

// Counts the seed's statistics held before any run: day -> (user, count).
const std::map<std::string, std::pair<std::string, long>> kQeltaCounted = {{"20261211", {"u1", 2}}};

std::string Sum(const std::string& prefix, int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) {
    char c[8];
    std::snprintf(c, sizeof c, "%02d", i);
    s += (s.empty() ? "COALESCE(" : " + COALESCE(") + prefix + c + ",0)";
  }
  return s;
}

// Per day: the raw rows are all there or all gone; counts never exceed the raw rows and the
// counts held before, and a day whose raw rows are gone is counted in full, once, under each
// user's exact id, on top of what it held.
void QeltaCheck(ChainFaultTest& t, const std::string& ctx) {
  std::map<std::string, long> seeded;
  std::map<std::string, std::vector<std::string>> perUser;  // day -> "user|count", sorted
  {
    std::map<std::pair<std::string, std::string>, long> counts;
    for (const auto& l : t.seeded_) {
      ++seeded[l.substr(0, 8)];
      ++counts[{l.substr(0, 8), l.substr(9, l.find('|', 9) - 9)}];
    }
    for (const auto& [day, held] : kQeltaCounted) counts[{day, held.first}] += held.second;
    for (const auto& [key, c] : counts) perUser[key.first].push_back(key.second + "|" + std::to_string(c));
  }
  for (const auto& [ymd, raws] : seeded) {
    const long held = kQeltaCounted.count(ymd) ? kQeltaCounted.at(ymd).second : 0;
    const long n = raws + held;
    const long raw = std::stol(Rows(t.conn_, "SELECT COUNT(*) FROM ACCESS_INFO WHERE ACC_YMD = ?", {ymd})[0][0]);
    const long hourly = std::stol(Rows(t.conn_, "SELECT COALESCE(SUM(" + Sum("ACC_BH_H", 0, 23) +
                                                    "),0) FROM ACCESS_TIME_BAT WHERE ACC_BH_YMD = ?",
                                       {ymd})[0][0]);
    const long paged = std::stol(Rows(t.conn_, "SELECT COALESCE(SUM(" + Sum("ACC_BP_PAGE", 1, 30) +
                                                   "),0) FROM ACCESS_PAGE_BAT WHERE ACC_BP_YMD = ?",
                                      {ymd})[0][0]);
    // A late row may be all that is left of its day: the rest is then counted in full.
    const long late = std::count(t.late_.begin(), t.late_.end(), ymd);
    EXPECT_TRUE(raw == 0 || raw == raws || raw == late) << ymd << " raw " << raw << ": " << ctx;
    if (raw != raws) {
      EXPECT_EQ(hourly, n - raw) << ymd << " deleted but counted " << hourly << ": " << ctx;
      EXPECT_EQ(paged, n - raw) << ymd << " deleted but counted " << paged << ": " << ctx;
    }
    EXPECT_LE(hourly, n) << ymd << ": " << ctx;
    EXPECT_LE(paged, n) << ymd << ": " << ctx;
    EXPECT_GE(hourly, held) << ymd << " lost counts: " << ctx;
    EXPECT_GE(paged, held) << ymd << " lost counts: " << ctx;
    if (raw == 0) {
      EXPECT_EQ(hourly, n) << ymd << " deleted but counted " << hourly << ": " << ctx;
      EXPECT_EQ(paged, n) << ymd << " deleted but counted " << paged << ": " << ctx;
      EXPECT_EQ(Lines(t.conn_, "SELECT ACC_BH_USER_ID, SUM(" + Sum("ACC_BH_H", 0, 23) +
                                   ") FROM ACCESS_TIME_BAT WHERE ACC_BH_YMD = '" + ymd +
                                   "' GROUP BY ACC_BH_USER_ID"),
                perUser[ymd])
          << ymd << ": " << ctx;
    }
  }
}

void Add(std::vector<std::string>& sorted, const std::string& line) {
  sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), line), line);
}

void QeltaLate(ChainFaultTest& t) {
  // A processing-date file left behind is copied back meanwhile, as a restore of the folder
  // does (same contents, a new file): only its contents may count.
  const std::string date = t.Dir("SyoriDate.txt");
  if (fs::exists(date)) {
    ASSERT_TRUE(battest::WriteTextFile(date + ".copy", battest::ReadBytes(date), /*utf8=*/true));
    fs::rename(date + ".copy", date);
  }
  Exec(t.conn_,
       "INSERT INTO ACCESS_INFO (USER_ID,ACC_YMD,ACC_HMS,ACC_DATA_KBN,ACC_PAGE_KBN,ACC_DATA_KEY,"
       "ACC_SEC_CD) VALUES ('u1','20261213','090000','1','1','key','S1')");
  Add(t.seeded_, "20261213|u1|090000|1");
  t.late_.push_back("20261213");
}

std::vector<std::string> QeltaState(ChainFaultTest& t) {
  std::vector<std::string> out =
      Lines(t.conn_, "SELECT ACC_BH_YMD, ACC_BH_USER_ID, ACC_BH_PAGE_KBN, " + Sum("ACC_BH_H", 0, 23) +
                         " FROM ACCESS_TIME_BAT");
  for (const auto& l : Lines(t.conn_, "SELECT ACC_BP_YMD, ACC_BP_USER_ID, " + Sum("ACC_BP_PAGE", 1, 30) +
                                          " FROM ACCESS_PAGE_BAT"))
    out.push_back("page " + l);
  for (const auto& l : Lines(t.conn_, "SELECT COUNT(*) FROM ACCESS_INFO")) out.push_back("raw " + l);
  return out;
}

const char* const kJorviRows = "SELECT USER_ID, LOG_YMD, LOG_KBN, LOG_HMS, LOG_ADDRESS, LOG_USER_ID FROM ";

void JorviSetup(ChainFaultTest& t) {
  fs::create_directories(t.Dir("backup"));
  battest::SetKey(t.keys_, "LIMITED_YEAR", "5");
  battest::SetKey(t.keys_, "BACKUP_FILE_PATH", t.Dir("backup"));
}

void JorviSeed(ChainFaultTest& t) {
  // Two equal rows (no key), an address with a comma, a null, and a row of the run date.
  const std::vector<std::vector<odbc::Param>> rows = {
      {"u1", "20261212", "1", "090000", "10.0.0.1", "u1"},
      {"u1", "20261212", "1", "090000", "10.0.0.1", "u1"},
      {"u2", "20261213", "2", "101010", "10.0.0.1, 10.0.0.2", "u2"},
      {"u3", "20261213", "1", "235959", odbc::Param::Null(), "u3"},
      {"u4", "20261214", "1", "000100", "10.0.0.4", "u4"}};
  for (const auto& r : rows)
    Exec(t.conn_, "INSERT INTO LOG_GET VALUES (?,?,?,?,?,?)", {r[0], r[1], r[2], r[3], r[4], r[5]});
  t.seeded_ = Lines(t.conn_, std::string(kJorviRows) + "LOG_GET");
}

// Each seeded row is in exactly one of the two tables, unchanged.
void JorviCheck(ChainFaultTest& t, const std::string& ctx) {
  std::vector<std::string> both = Lines(t.conn_, std::string(kJorviRows) + "LOG_GET");
  for (const auto& l : Lines(t.conn_, std::string(kJorviRows) + "LOG_GET_BAT")) both.push_back(l);
  EXPECT_EQ(Sorted(both), t.seeded_) << ctx;
  // Every row moved has a line of its own in a backup: its values joined by ",", a value with
  // ",", a double quote or a line break between double quotes (its double quotes doubled).
  std::vector<std::string> backed;
  for (const auto& [name, lines] : FileLines(t.Dir("backup")))
    backed.insert(backed.end(), lines.begin(), lines.end());
  std::vector<std::string> moved;
  for (const auto& row : Rows(t.conn_, std::string(kJorviRows) + "LOG_GET_BAT")) {
    std::string l;
    for (size_t i = 0; i < row.size(); ++i) {
      std::string v = row[i];
      if (v.find_first_of(",\"\r\n") != std::string::npos) {
        std::string q = "\"";
        for (char c : v) q += c == '"' ? std::string("\"\"") : std::string(1, c);
        v = q + "\"";
      }
      l += (i ? "," : "") + v;
    }
    moved.push_back(l);
  }
  for (const auto& l : moved)
    EXPECT_GE(std::count(backed.begin(), backed.end(), l), std::count(moved.begin(), moved.end(), l))
        << "moved row not in a backup: " << l << ": " << ctx;
}

void JorviLate(ChainFaultTest& t) {
  Exec(t.conn_, "INSERT INTO LOG_GET VALUES ('u2','20261213','2','101010','10.0.0.1, 10.0.0.2','u2')");
  Add(t.seeded_, "u2|20261213|2|101010|10.0.0.1, 10.0.0.2|u2");
}

std::vector<std::string> JorviState(ChainFaultTest& t) {
  std::vector<std::string> out = Lines(t.conn_, std::string(kJorviRows) + "LOG_GET_BAT");
  for (const auto& l : Lines(t.conn_, std::string(kJorviRows) + "LOG_GET")) out.push_back("get " + l);
  return out;
}

const char* const kBbsRows =
    "SELECT USER_ID, LOG_BBS_YMD, LOG_BBS_HMS, LOG_BBS_NENDO, LOG_BBS_REC_NO, LOG_BBS_RESP_IDX, "
    "LOG_BBS_ADDRESS FROM ";

void WendraSetup(ChainFaultTest& t) {
  fs::create_directories(t.Dir("backup"));
  battest::SetKey(t.keys_, "DB_TYPE", "1");
  battest::SetKey(t.keys_, "BACKUP_FILE_PATH", t.Dir("backup"));
}

void WendraSeed(ChainFaultTest& t) {
  for (const auto& r : std::vector<std::vector<std::string>>{
           {"u1", "20261212", "090000", "2026", "1", "0"},
           {"u1", "20261213", "170000", "2026", "1", "0"},
           {"u2", "20261213", "080000", "2026", "2", "0"},
           {"u2", "20261214", "000100", "2026", "2", "0"}})
    Exec(t.conn_, "INSERT INTO LOG_BBS_GET VALUES (?,?,?,?,?,?,?)",
         {r[0], r[1], r[2], r[3], r[4], r[5],
          // An address the backup's CP932 holds only as itself (full-width tilde, hyphen-minus).
          r[0] == "u2" ? "\xE7\xAB\xAF\xE6\x9C\xAB\xEF\xBD\x9E\xEF\xBC\x8D" : "127.0.0.1"});
  t.seeded_ = Lines(t.conn_, std::string(kBbsRows) + "LOG_BBS_GET");
}

// A read gone from the log is in a backup file, as it was; the history holds only reads of the
// log.
void WendraCheck(ChainFaultTest& t, const std::string& ctx) {
  const std::vector<std::string> left = Lines(t.conn_, std::string(kBbsRows) + "LOG_BBS_GET");
  std::vector<std::string> backed;
  for (const auto& [name, lines] : FileLines(t.Dir("backup")))
    for (std::string l : lines) {
      l.erase(std::remove(l.begin(), l.end(), '"'), l.end());
      std::replace(l.begin(), l.end(), ',', '|');
      backed.push_back(l);
    }
  // Equal reads are counted: each needs a line of its own.
  for (const auto& r : t.seeded_) {
    const auto inLog = std::count(left.begin(), left.end(), r);
    const auto inBackup = std::count(backed.begin(), backed.end(), r);
    EXPECT_GE(inLog + inBackup, std::count(t.seeded_.begin(), t.seeded_.end(), r))
        << "read lost: " << r << ": " << ctx;
  }
  for (const auto& row : Rows(t.conn_, std::string(kBbsRows) + "LOG_BBS_BAT")) {
    std::string l;
    for (const auto& v : row) l += (l.empty() ? "" : "|") + v;
    EXPECT_TRUE(std::binary_search(t.seeded_.begin(), t.seeded_.end(), l)) << l << ": " << ctx;
  }
}

void WendraLate(ChainFaultTest& t) {
  const std::vector<std::string> r = {"u1", "20261213", "170000", "2026", "1", "0", "127.0.0.1"};
  Exec(t.conn_, "INSERT INTO LOG_BBS_GET VALUES (?,?,?,?,?,?,?)", {r[0], r[1], r[2], r[3], r[4], r[5], r[6]});
  std::string l;
  for (const auto& v : r) l += (l.empty() ? "" : "|") + v;
  Add(t.seeded_, l);
}

std::vector<std::string> WendraState(ChainFaultTest& t) {
  std::vector<std::string> out = Lines(t.conn_, std::string(kBbsRows) + "LOG_BBS_BAT");
  for (const auto& l : Lines(t.conn_, std::string(kBbsRows) + "LOG_BBS_GET")) out.push_back("get " + l);
  return out;
}

void BramoSetup(ChainFaultTest& t) {
  battest::SetKey(t.keys_, "MAIL_APPROVE_TITLE", "施設予約");
  battest::SetKey(t.keys_, "MAIL_DISAPPROVE_TITLE", "施設予約承認");
  battest::SetKey(t.keys_, "SYORI_DAY", "3");
  battest::SetKey(t.keys_, "MailSend_App", "1");
  battest::SetKey(t.keys_, "MailSend_Rsv", "1");
}

void BramoSeed(ChainFaultTest& t) {
  Exec(t.conn_, "DELETE FROM T_USER WHERE USER_ID IN ('ito', 'tanaka', 'yamada', 'suzuki')");
  Exec(t.conn_, "INSERT INTO T_USER (USER_ID, NAME_KJ, MAIL_USE_FLG) VALUES ('ito', '伊藤', '1'), "
                "('tanaka', '田中', '1'), ('yamada', '山田', '1'), ('suzuki', '鈴木', '1')");
  Exec(t.conn_, "INSERT INTO SHISETSU_MST (SHISETSU_CD, SHISETSU_NAME, APPROVE_FLG, APPROVE_CONF) "
                "VALUES ('R01', '第1会議室', '1', '002')");
  Exec(t.conn_,
       "INSERT INTO RESERVE_INFO (NENDO, REC_NO, USER_ID, SHISETSU_CD, ST_YMD, ST_TIME, ED_YMD, "
       "ED_TIME, STATUS, MOKUTEKI, DEL_FLG, UPD_KBN) VALUES "
       "('2026', '1', 'ito', 'R01', '20261214', '0900', '20261214', '1030', '0', '会議', '0', '3'),"
       "('2026', '2', 'tanaka', 'R01', '20261214', '1000', '20261214', '1100', '0', '打合せ', '0', '3'),"
       "('2026', '3', 'yamada', 'R01', '20261215', '1400', '20261215', '1500', '0', '面談', '0', '3')");
  Exec(t.conn_, "INSERT INTO RSV_APPROVE_STATUS (NENDO, REC_NO, USER_ID, STATUS) VALUES ('2026', '3', 'suzuki', '0')");
}

// Every decision the batch wrote reaches its reserver: its result mail was received, it is
// still owed (recorded for the next run), or a line of the day names it as not sent.
void BramoCheck(ChainFaultTest& t, const std::string& ctx) {
  std::vector<std::string> mailed;
  const auto mails = t.smtp_.Mails();
  for (size_t i = t.mailsAtSeed_; i < mails.size(); ++i)
    for (const auto& to : mails[i].envelopeTo) mailed.push_back(to + "|" + mails[i].subject);
  const std::vector<std::string> owed = Lines(t.conn_, "SELECT MARK_KEY FROM BATCH_MARK");
  std::string log;
  for (const char* ymd : {"20261214", "20261215"})
    for (const auto& l : t.fam_->Log(ymd)) log += l.message + "\n";
  for (const auto& r : Rows(t.conn_, "SELECT NENDO, REC_NO, STATUS, USER_ID FROM RESERVE_INFO "
                                     "WHERE APP_USR = 'morvel'")) {
    const std::string mail = r[3] + "@example.jp|第1会議室" +
                             (r[2] == "1" ? "　確定されました。" : "　却下されました。");
    const bool sent = std::find(mailed.begin(), mailed.end(), mail) != mailed.end();
    const bool isOwed = std::any_of(owed.begin(), owed.end(), [&](const std::string& k) {
      return k.size() >= r[0].size() + r[1].size() + 1 &&
             k.compare(k.size() - r[1].size() - r[0].size() - 1, std::string::npos,
                       r[0] + "\t" + r[1]) == 0;
    });
    const bool named = log.find("結果メール未送信: 予約 " + r[0] + "-" + r[1] + " ") != std::string::npos;
    EXPECT_TRUE(sent || isOwed || named) << "outcome never mailed: " << mail << ": " << ctx;
  }
}

std::vector<std::string> BramoState(ChainFaultTest& t) {
  return Lines(t.conn_, "SELECT NENDO, REC_NO, STATUS, APP_USR FROM RESERVE_INFO");
}

void SulvoSetup(ChainFaultTest& t) {
  battest::SetKey(t.keys_, "INPUT_FILE_PATH", t.fam_->dir());
  battest::SetKey(t.keys_, "INPUT_FILE_NAME01", "unused.txt");
  battest::SetKey(t.keys_, "OUTPUT_FILE_PATH", t.fam_->dir());
  battest::SetKey(t.keys_, "OUTPUT_FILE_NAME01", "unused.txt");
}

void SulvoSeed(ChainFaultTest& t) {
  Exec(t.conn_, "INSERT INTO ZAI_TAIYOU_TBL (TEKIYOU_CD, ZAI_STATE_CD) VALUES ('01', '会議')");
  Exec(t.conn_,
       "INSERT INTO SCHEDULE_INFO (REC_NO, SYOKUIN_CD, ST_YMD, ST_TIME, ED_YMD, ED_TIME, BASYO, "
       "KOUKAI_KUBUN, DATA_KUBUN, TEKIYOU_CD, sakujyo_flg) VALUES "
       "('S1', 'ito', '20261214', '0900', '20261215', '1030', '会議室', '1', '1', '01', '0')");
}

std::vector<std::string> SulvoState(ChainFaultTest& t) {
  return Lines(t.conn_, "SELECT USER_ID, YMD, ZAI_STATE_CD, ST_HM, ED_HM, BASYO FROM ZAISEKI_INFO");
}

void PirnexSetup(ChainFaultTest& t) {
  fs::create_directories(t.Dir("old"));
  battest::RemoveKey(t.keys_, "COMMIT_TIMING_COUNT");
  battest::SetKey(t.keys_, "CLEAN_COUNT", "1");
  battest::SetKey(t.keys_, "CLEAN_PATH01", t.Dir("old"));
  battest::SetKey(t.keys_, "CLEAN_VAGUE_NAME01", "access_yyyymmdd.log");
  battest::SetKey(t.keys_, "CLEAN_PASSAGE_DATE01", "2");
}

void PirnexSeed(ChainFaultTest& t) {
  for (const char* ymd : {"20261201", "20261210", "20261214", "20261215"})
    ASSERT_TRUE(battest::WriteTextFile(t.Dir("old") + "/access_" + ymd + ".log", "x\r\n"));
}

std::vector<std::string> PirnexState(ChainFaultTest& t) {
  std::vector<std::string> out;
  for (const auto& [name, lines] : FileLines(t.Dir("old"))) out.push_back(name);
  return out;
}

void NoCheck(ChainFaultTest&, const std::string&) {}

const std::vector<Chain>& Chains() {
  static const std::vector<Chain> chains = {
      {"qelta", {"qelta00", "qelta02", "qelta03", "qelta04", "qelta05", "qelta06", "qelta07"}, true,
       "backup", QeltaSetup, QeltaSeed, QeltaCheck, QeltaState, QeltaLate},
      {"jorvi", {"jorvi01", "jorvi02", "jorvi03", "jorvi04"}, false, "backup", JorviSetup,
       JorviSeed, JorviCheck, JorviState, JorviLate},
      {"wendra", {"wendra01", "wendra02", "wendra03", "wendra04"}, true, "backup", WendraSetup,
       WendraSeed, WendraCheck, WendraState, WendraLate},
      {"bramo", {"bramo00", "bramo01", "bramo02"}, true, "", BramoSetup, BramoSeed, BramoCheck,
       BramoState},
      {"sulvo", {"sulvo01", "sulvo02", "sulvo03"}, true, "", SulvoSetup, SulvoSeed, NoCheck,
       SulvoState},
      {"pirnex", {"pirnex00"}, false, "", PirnexSetup, PirnexSeed, NoCheck, PirnexState},
  };
  return chains;
}

// The chains that move or count rows run on both databases; the others, whose statements
// decide or rebuild in place, on SQLite.
std::vector<std::string> Programs(bool movingOnly) {
  std::vector<std::string> out;
  for (const Chain& c : Chains()) {
    if (movingOnly && c.family != "qelta" && c.family != "jorvi" && c.family != "wendra") continue;
    for (const std::string& p : c.programs) out.push_back(c.family + "/" + p);
  }
  return out;
}

std::string Name(const ::testing::TestParamInfo<Param>& info) {
  std::string p = std::get<1>(info.param);
  return p.substr(p.find('/') + 1) + "_" + testsupport::DbKindName(std::get<0>(info.param));
}

INSTANTIATE_TEST_SUITE_P(SQLite, ChainFaultTest,
                         ::testing::Combine(::testing::Values(DbKind::SQLite),
                                            ::testing::ValuesIn(Programs(false))),
                         Name);
INSTANTIATE_TEST_SUITE_P(PostgreSQL, ChainFaultTest,
                         ::testing::Combine(::testing::Values(DbKind::Postgres),
                                            ::testing::ValuesIn(Programs(true))),
                         Name);

}  // namespace
