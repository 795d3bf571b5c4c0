#include "standins/cabinet.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/text/encoding.h"
#include "platform/text/files.h"
#include "tests/support/testdb.h"

namespace fs = std::filesystem;

namespace {

// Query values as the document sends them: names percent-encoded from CP932.
std::string Enc(const std::string& utf8) {
  // A space goes as "+": kept by the encoder, then turned.
  static const std::string kKeep = std::string(text::kAsciiAlnum) + " ";
  std::string out = text::PercentEncode(text::Utf8ToCp932(utf8), kKeep);
  std::replace(out.begin(), out.end(), ' ', '+');
  return out;
}

std::string P(const std::string& tree) {  // parent path of a tree, as the client sends it
  if (tree.size() <= 10) return "";
  std::string p = tree.substr(0, tree.size() - 10);
  for (char& c : p) c = c == '/' ? ',' : c;
  return p;
}
std::string C(const std::string& tree) { return tree.size() >= 9 ? tree.substr(tree.size() - 9) : ""; }
std::string Joi(const std::string& tree) { return tree.empty() ? "999999999" : C(tree); }

std::string CreateQuery(const std::string& cab, const std::string& tree, const std::string& name) {
  return "ReqNo=10&Kbn=3&sel_cab_cd=" + cab + "&sel_fol_cd=" + C(tree) + "&sel_fol_tree=" + tree +
         "&open_cab_cd=" + cab + "&open_fol_cd=" + P(tree) + "&cre_fol_cd=&cre_fol_nm=" + Enc(name) +
         "&cre_cab_cd=" + cab + "&cre_joi_cd=" + Joi(tree) + "&cre_joi_tree=" + tree +
         "&reg_cab_cd=" + cab;
}
std::string RenameQuery(const std::string& cab, const std::string& tree, const std::string& f,
                        const std::string& name, const std::string& y, const std::string& h) {
  return "ReqNo=10&Kbn=2&sel_cab_cd=" + cab + "&sel_fol_cd=" + f + "&sel_fol_tree=" +
         (tree.empty() ? f : tree + "/" + f) + "&open_cab_cd=" + cab + "&open_fol_cd=" + P(tree) +
         "&cre_fol_cd=" + f + "&cre_fol_nm=" + Enc(name) + "&cre_cab_cd=" + cab + "&cre_joi_cd=" +
         Joi(tree) + "&cre_joi_tree=" + tree + "&reg_cab_cd=" + cab + "&upd_ymd=" + y +
         "&upd_hms=" + h;
}
std::string DeleteQuery(const std::string& cab, const std::string& tree, const std::string& f) {
  return "ReqNo=10&Kbn=1&sel_cab_cd=" + cab + "&sel_fol_cd=" + f + "&sel_fol_tree=" +
         (tree.empty() ? f : tree) + "&open_cab_cd=" + cab + "&open_fol_cd=" +
         (tree.empty() ? f : P(tree)) + "&cre_fol_cd=" + f + "&cre_fol_nm=&cre_cab_cd=" + cab +
         "&cre_joi_cd=" + Joi(tree) + "&cre_joi_tree=" + tree + "&reg_cab_cd=" + cab;
}

// The service's settings: keys without regard to case, blanks and tabs trimmed around keys and
// values, "=" allowed inside a value, and a line without "=" stops the load. A line with an
// empty key passes (nothing asks for it), where the host's settings refuse it.
TEST(CabinetSettingsTest, LineRules) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/" + cabinet::kSettingsName;
  cabinet::Settings s;
  std::string err;
  std::ofstream(path, std::ios::trunc)
      << "# the service\n sv_address =\t127.0.0.1:8080 # host\nSV_FOLDER=/share=x\t\n"
         "CABINET_ROOT=/srv/cabinet/\n=nothing\nMAINFORM_BACK_COLOR=C0C0C0\n";
  ASSERT_TRUE(cabinet::LoadSettings(dir.path(), s, err)) << err;
  EXPECT_EQ(s.svAddress, "127.0.0.1:8080");
  EXPECT_EQ(s.svFolder, "/share=x");
  EXPECT_EQ(s.cabinetRoot, "/srv/cabinet");
  EXPECT_EQ(s.mainColor, "C0C0C0");

  std::ofstream(path, std::ios::trunc) << "SV_ADDRESS=a\nSV_FOLDER\nCABINET_ROOT=/srv\n";
  EXPECT_FALSE(cabinet::LoadSettings(dir.path(), s, err));
  EXPECT_EQ(err, path + ": invalid line (key=value expected)");
}

class CabinetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = fs::temp_directory_path() /
            ("cabinet-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(work_);
    page_ = work_ / "www/asp/folder2/VB/DROPSRV";
    root_ = work_ / "ftp/share";
    fs::create_directories(page_);
    for (const char* c : {"cabinet0001", "cabinet0002", "cabinet0003"}) {
      fs::create_directories(root_ / c);
    }
    std::ofstream(page_ / "CABINET.ini") << "SV_ADDRESS=127.0.0.1:8080\nSV_FOLDER=/share\n"
                                            "CABINET_ROOT=../../../../../ftp/share\n"
                                            "MAINFORM_BACK_COLOR=C0C0C0\n";
    std::ofstream(page_ / "cabinet.dat")
        << "CABINET\t0001\t総務課\t/share/cabinet0001\nRIGHT\t0001\tadmin\tZ\nRIGHT\t0001\t*\tR\n"
           "CABINET\t0002\t企画課\t/share/cabinet0002\nRIGHT\t0002\tadmin\tW\n"
           "CABINET\t0003\t全庁\t/share/cabinet0003\nRIGHT\t0003\tADMIN\tR\n";
    ASSERT_EQ(Restart(), "");
  }
  // Starts the service again on the files as they are (a new engine, sessions and store):
  // answers the refusal of its data file, "" when it was read.
  std::string Restart() {
    pageengine::EngineConfig ec;
    ec.documentRoot = (work_ / "www").string();
    engine_ = std::make_unique<pageengine::Engine>(ec);
    std::string err;
    EXPECT_TRUE(cabinet::RegisterIfConfigured(*engine_, ec.documentRoot, err)) << err;
    admin_ = Login("admin");
    return err;
  }
  void TearDown() override { fs::remove_all(work_); }

  std::string Login(const std::string& user) {
    std::string id = engine_->Sessions().Create();
    engine_->Sessions().Set(id, "PUB_USR_ID", user);
    return "ORGSESSIONID=" + id;
  }
  std::string Ask(const std::string& query, const std::string& cookie = "") {
    auto reply = engine_->Handle("GET", cabinet::kCabinetPagePath, query,
                                 cookie.empty() ? admin_ : cookie, "", "127.0.0.1");
    return text::Cp932ToUtf8(reply.body);
  }
  std::string Stamps(const std::string& cab, const std::string& f) {
    return Ask("ReqNo=11&cab_cd=" + cab + "&fol_cd=" + f);
  }

  fs::path work_, page_, root_;
  std::unique_ptr<pageengine::Engine> engine_;
  std::string admin_;
};

TEST_F(CabinetTest, InformationCabinetsAndSession) {
  EXPECT_EQ(Ask("ReqNo=01", "ORGSESSIONID=none"), "ERROR:SESSIONCHECK");
  EXPECT_EQ(Ask("ReqNo=01"), "127.0.0.1:8080,/share,C0C0C0,FFFFFF,FFFFFF");
  EXPECT_EQ(Ask("ReqNo=32"), "3");
  EXPECT_EQ(Ask("ReqNo=42&S_pos=1&B_pos=20"),
            "cabinet0001,総務課,Z,/share/cabinet0001,cabinet0002,企画課,W,/share/cabinet0002,"
            "cabinet0003,全庁,R,/share/cabinet0003");
  EXPECT_EQ(Ask("ReqNo=42&S_pos=2&B_pos=1"), "cabinet0002,企画課,W,/share/cabinet0002");
  // The page that starts beyond the count answers empty.
  EXPECT_EQ(Ask("ReqNo=42&S_pos=21&B_pos=20"), "");
  // Another user sees only the cabinets open to everyone.
  const std::string other = Login("tanaka");
  EXPECT_EQ(Ask("ReqNo=32", other), "1");
  EXPECT_EQ(Ask("ReqNo=42&S_pos=1&B_pos=20", other), "cabinet0001,総務課,R,/share/cabinet0001");
  EXPECT_EQ(Ask("ReqNo=33&open_cab_cd=0002&open_fol_cd=", other), "ERROR:NORIGHT");
  EXPECT_EQ(Ask("ReqNo=99"), "ERROR:NOREQUESTCODE");
}

TEST_F(CabinetTest, FoldersAtTheTopAndAtDepthKeepTheirDirectories) {
  const std::string a = Ask(CreateQuery("0001", "", "議事録 2026"));
  ASSERT_EQ(a.size(), 9u) << a;
  EXPECT_TRUE(fs::is_directory(root_ / "cabinet0001" / a));
  const std::string b = Ask(CreateQuery("0001", a, "第1回"));
  ASSERT_EQ(b.size(), 9u) << b;
  const std::string c = Ask(CreateQuery("0001", a + "/" + b, "資料"));
  ASSERT_EQ(c.size(), 9u) << c;
  EXPECT_TRUE(fs::is_directory(root_ / "cabinet0001" / a / b / c));

  EXPECT_EQ(Ask("ReqNo=33&open_cab_cd=0001&open_fol_cd="), "1");
  EXPECT_EQ(Ask("ReqNo=43&open_cab_cd=0001&open_fol_cd=&S_pos=1&B_pos=20"), a + ",議事録 2026");
  EXPECT_EQ(Ask("ReqNo=43&open_cab_cd=0001&open_fol_cd=" + a.substr(4) + "&S_pos=1&B_pos=20"),
            b + ",第1回");
  EXPECT_EQ(Ask("ReqNo=33&open_cab_cd=0001&open_fol_cd=" + b.substr(4)), "1");

  // Duplicates among siblings (letter case aside) are refused; the same name elsewhere is not.
  EXPECT_EQ(Ask(CreateQuery("0001", "", "議事録 2026")), "ERROR:FOLDER_duplication");
  EXPECT_EQ(Ask(CreateQuery("0001", a, "資料")).size(), 9u);
  // A tree that does not match the stored one is refused.
  EXPECT_EQ(Ask(CreateQuery("0001", b, "x")), "ERROR:FOLDER_notfound");

  // Rename with the stamps read before: once; the same stamps again are stale.
  std::string st = Stamps("0001", b);
  ASSERT_EQ(st.size(), 15u) << st;
  const std::string y = st.substr(0, 8), h = st.substr(9);
  EXPECT_EQ(Ask(RenameQuery("0001", a, b, "第一回", y, h)), "OK");
  EXPECT_EQ(Ask("ReqNo=43&open_cab_cd=0001&open_fol_cd=" + a.substr(4) + "&S_pos=1&B_pos=20")
                .find(b + ",第一回"), 0u);
  EXPECT_EQ(Ask(RenameQuery("0001", a, b, "第二回", y, h)), "ERROR:FOLDER_changed");
  st = Stamps("0001", a);
  EXPECT_EQ(Ask(RenameQuery("0001", "", a, "議事録", st.substr(0, 8), st.substr(9))), "OK");

  // Delete at depth removes the folder, its sub-folders and their directories.
  EXPECT_EQ(Ask(DeleteQuery("0001", a, b)), "OK");
  EXPECT_FALSE(fs::exists(root_ / "cabinet0001" / a / b));
  EXPECT_TRUE(fs::is_directory(root_ / "cabinet0001" / a));
  EXPECT_EQ(Stamps("0001", c), "ERROR:FOLDER_notfound");
  EXPECT_EQ(Ask(DeleteQuery("0001", "", a)), "OK");
  EXPECT_FALSE(fs::exists(root_ / "cabinet0001" / a));
  EXPECT_EQ(Ask("ReqNo=33&open_cab_cd=0001&open_fol_cd="), "0");
}

TEST_F(CabinetTest, RightsNamesDepthAndTheRoot) {
  EXPECT_EQ(Ask(CreateQuery("0002", "", "x")), "ERROR:NORIGHT");  // W: files only
  EXPECT_EQ(Ask(CreateQuery("0003", "", "x")), "ERROR:NORIGHT");  // R
  EXPECT_EQ(Ask(CreateQuery("0001", "", "x"), Login("tanaka")), "ERROR:NORIGHT");
  for (const char* bad : {"", "a,b", "ERROR:x", "tab\there", "../up", " "}) {
    std::string r = Ask(CreateQuery("0001", "", bad));
    if (std::string(bad) == "../up") {
      // Only a name: it is stored as one, the directory is named by the code.
      ASSERT_EQ(r.size(), 9u) << r;
      EXPECT_TRUE(fs::is_directory(root_ / "cabinet0001" / r));
      continue;
    }
    EXPECT_EQ(r, "ERROR:FOLDER_name") << bad;
  }
  // Twenty levels, and no twenty-first.
  std::string tree;
  for (int level = 1; level <= 20; ++level) {
    std::string code = Ask(CreateQuery("0001", tree, "L" + std::to_string(level)));
    ASSERT_EQ(code.size(), 9u) << level << ": " << code;
    tree = tree.empty() ? code : tree + "/" + code;
  }
  EXPECT_EQ(tree.size(), 199u);
  EXPECT_EQ(Ask(CreateQuery("0001", tree, "L21")), "ERROR:FOLDER_depth");

  // A symbolic link in the cabinet's tree is never followed.
  const fs::path outside = work_ / "outside";
  fs::create_directories(outside);
  const std::string top = tree.substr(0, 9);
  fs::remove_all(root_ / "cabinet0001" / top);
  fs::create_directory_symlink(outside, root_ / "cabinet0001" / top);
  EXPECT_EQ(Ask(CreateQuery("0001", top, "x")), "ERROR:FOLDER_directory");
  EXPECT_EQ(Ask(DeleteQuery("0001", "", top)), "OK");
  EXPECT_TRUE(fs::exists(outside));
}

// A data file that breaks the rules is refused whole, with the line or folder and the reason;
// the page then answers an error to every request and serves nothing of it.
TEST_F(CabinetTest, ABrokenDataFileIsRefusedAndThePageAnswersAnError) {
  const std::string cab = "CABINET\t0001\t総務課\t/share/cabinet0001\nRIGHT\t0001\t*\tZ\n";
  auto folder = [](const char* code, const char* parent, const std::string& name = "f") {
    return std::string("FOLDER\t") + code + "\t0001\t" + parent + "\t" + name +
           "\t20260101\t120000\n";
  };
  std::string deep;  // 21 levels, each the parent of the next
  for (int i = 1; i <= 21; ++i) {
    deep += folder(("0001" + std::string(i < 10 ? "0000" : "000") + std::to_string(i)).c_str(),
                   i == 1 ? "999999999"
                          : ("0001" + std::string(i - 1 < 10 ? "0000" : "000") +
                             std::to_string(i - 1)).c_str());
  }
  const std::string dat = (page_ / "cabinet.dat").string();
  struct Case {
    const char* name;
    std::string file;
    std::string error;  // after the data file's path
  } cases[] = {
      {"repeated folder code", cab + folder("000100001", "999999999") +
                                   folder("000100001", "999999999", "g"),
       " line 4: repeated folder code"},
      // The cabinet's code and the last five characters would name two folders.
      {"folder code outside its cabinet", cab + folder("000100001", "999999999") +
                                              folder("000200001", "999999999", "g"),
       " line 4: folder code outside its cabinet"},
      {"missing parent", cab + folder("000100001", "000100009"),
       ": folder 000100001: its parent 000100009 is no folder of cabinet 0001"},
      {"parent cycle", cab + folder("000100001", "000100002") + folder("000100002", "000100001"),
       ": folder 000100001: its parents form a cycle or lie more than 20 levels deep"},
      {"folder its own parent", cab + folder("000100001", "000100001"),
       ": folder 000100001: its parents form a cycle or lie more than 20 levels deep"},
      {"deeper than the limit", cab + deep,
       ": folder 000100021: its parents form a cycle or lie more than 20 levels deep"},
      {"',' in a cabinet name", "CABINET\t0001\t総務,Z,/x,cabinet0009\t/share/cabinet0001\n",
       " line 1: invalid cabinet name"},
      {"'ERROR:' in a cabinet name", "CABINET\t0001\tERROR:x\t/share/cabinet0001\n",
       " line 1: invalid cabinet name"},
      {"control character in a cabinet name", "CABINET\t0001\ta\x01" "b\t/share/cabinet0001\n",
       " line 1: invalid cabinet name"},
      {"',' in a cabinet path", "CABINET\t0001\t総務課\t/share/c,x\n",
       " line 1: invalid cabinet path"},
      {"',' in a folder name", cab + folder("000100001", "999999999", "a,b"),
       " line 3: invalid folder"},
      {"a stamp that is no time", cab + "FOLDER\t000100001\t0001\t999999999\tf\t20260101\tnoon\n",
       " line 3: invalid folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dat, std::ios::trunc) << c.file;
    cabinet::Settings s;
    std::string err;
    ASSERT_TRUE(cabinet::LoadSettings(page_.string(), s, err)) << err;
    cabinet::Store store(s);
    EXPECT_FALSE(store.Load(err));
    EXPECT_EQ(err, dat + c.error);
    EXPECT_TRUE(store.Folders().empty());
    EXPECT_TRUE(store.Cabinets().empty());
  }
  // Twenty levels are within the limit.
  std::ofstream(dat, std::ios::trunc) << cab + deep.substr(0, deep.rfind("FOLDER"));
  {
    cabinet::Settings s;
    std::string err;
    ASSERT_TRUE(cabinet::LoadSettings(page_.string(), s, err)) << err;
    cabinet::Store store(s);
    EXPECT_TRUE(store.Load(err)) << err;
    EXPECT_EQ(store.Folders().size(), 20u);
  }

  // The service with a refused file: the page is there and answers an error to everything.
  std::ofstream(dat, std::ios::trunc)
      << cab + folder("000100001", "000100002") + folder("000100002", "000100001");
  EXPECT_EQ(Restart(),
            dat + ": folder 000100001: its parents form a cycle or lie more than 20 levels deep");
  for (const std::string& q : {std::string("ReqNo=01"), std::string("ReqNo=42&S_pos=1&B_pos=20"),
                               DeleteQuery("0001", "", "000100001")}) {
    EXPECT_EQ(Ask(q), "ERROR:DATAFILE") << q;
  }
}

// New codes follow every code of their cabinet on the file, and the file the service writes is
// one it reads again: created folders keep their codes and listings through restarts.
TEST_F(CabinetTest, CodesAreNeverHandedOutTwiceAcrossRestarts) {
  const std::string dat = (page_ / "cabinet.dat").string();
  std::string head, err;
  ASSERT_TRUE(text::ReadFile(dat, head, err)) << err;
  auto folder = [](const char* code, const char* cab, const char* parent, const char* name) {
    return std::string("FOLDER\t") + code + "\t" + cab + "\t" + parent + "\t" + name +
           "\t20260101\t120000\n";
  };
  // A folder filed under another cabinet than its code's: refused at the start, before any
  // code could be given again, and the file is left as it is.
  const std::string misfiled = head + folder("000100001", "0002", "999999999", "誤り");
  std::ofstream(dat, std::ios::trunc) << misfiled;
  EXPECT_EQ(Restart(), dat + " line 8: folder code outside its cabinet");
  EXPECT_EQ(Ask(CreateQuery("0001", "", "新規")), "ERROR:DATAFILE");
  std::string bytes;
  ASSERT_TRUE(text::ReadFile(dat, bytes, err)) << err;
  EXPECT_EQ(bytes, misfiled);

  // Codes of the file: numbered, lettered, and numbered higher in another cabinet.
  std::ofstream(dat, std::ios::trunc)
      << head + folder("000100007", "0001", "999999999", "既存") +
             folder("0001AB001", "0001", "000100007", "英字") +
             folder("000200042", "0002", "999999999", "他課");
  for (const char* d : {"cabinet0001/000100007/0001AB001", "cabinet0002/000200042"}) {
    fs::create_directories(root_ / d);
  }
  ASSERT_EQ(Restart(), "");
  EXPECT_EQ(Ask(CreateQuery("0001", "", "一")), "000100008");
  EXPECT_EQ(Ask(CreateQuery("0001", "000100007/0001AB001", "二")), "000100009");
  EXPECT_TRUE(fs::is_directory(root_ / "cabinet0001/000100007/0001AB001/000100009"));

  ASSERT_EQ(Restart(), "");
  EXPECT_EQ(Ask("ReqNo=43&open_cab_cd=0001&open_fol_cd=&S_pos=1&B_pos=20"),
            "000100008,一,000100007,既存");
  EXPECT_EQ(Ask("ReqNo=43&open_cab_cd=0001&open_fol_cd=00007&S_pos=1&B_pos=20"),
            "0001AB001,英字");
  EXPECT_EQ(Ask("ReqNo=43&open_cab_cd=0001&open_fol_cd=AB001&S_pos=1&B_pos=20"), "000100009,二");
  EXPECT_EQ(Ask(CreateQuery("0001", "000100008", "三")), "000100010");

  ASSERT_EQ(Restart(), "");
  EXPECT_EQ(Ask("ReqNo=43&open_cab_cd=0001&open_fol_cd=00008&S_pos=1&B_pos=20"), "000100010,三");
}

// A file that cannot be removed, as on a read-only or failing disk: immutable for the super
// user (who may remove anything else), its folder read-only for anyone else. False when the
// file system cannot do it.
bool Pin(const fs::path& file, bool on) {
  if (::geteuid() != 0) {
    std::error_code ec;
    fs::permissions(file.parent_path(),
                    on ? fs::perms::owner_read | fs::perms::owner_exec : fs::perms::owner_all,
                    fs::perm_options::replace, ec);
    return !ec;
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

// A folder is registered until its files are gone, its code is never given out again, and a new
// folder never moves into a directory that is already there: another folder's files are never
// shown under a new one.
TEST_F(CabinetTest, AFolderKeepsItsCodeUntilItsFilesAreGoneAndNoFolderInheritsThem) {
  const std::string a = Ask(CreateQuery("0001", "", "評価"));
  ASSERT_EQ(a, "000100001");
  const fs::path file = root_ / "cabinet0001" / a / "hyouka.txt";
  std::ofstream(file) << "secret";
  if (!Pin(file, true)) GTEST_SKIP() << "no file here can be made undeletable";
  const std::string del = Ask(DeleteQuery("0001", "", a));
  Pin(file, false);
  EXPECT_EQ(del, "ERROR:FOLDER_directory");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(Ask("ReqNo=43&open_cab_cd=0001&open_fol_cd=&S_pos=1&B_pos=20"), a + ",評価");
  // Tried again once the files can go: the folder is gone, and so is its code, also after
  // a restart of the service.
  EXPECT_EQ(Ask(DeleteQuery("0001", "", a)), "OK");
  EXPECT_FALSE(fs::exists(root_ / "cabinet0001" / a));
  ASSERT_EQ(Restart(), "");
  EXPECT_EQ(Ask(CreateQuery("0001", "", "新規")), "000100002");

  // A directory already under the next code (a creation or deletion cut short) is passed over
  // and left as it is, through restarts too.
  fs::create_directories(root_ / "cabinet0001/000100003");
  std::ofstream(root_ / "cabinet0001/000100003/hyouka.txt") << "secret";
  EXPECT_EQ(Ask(CreateQuery("0001", "", "次")), "000100004");
  EXPECT_TRUE(fs::is_empty(root_ / "cabinet0001/000100004"));
  EXPECT_TRUE(fs::exists(root_ / "cabinet0001/000100003/hyouka.txt"));
  EXPECT_EQ(Ask(DeleteQuery("0001", "", "000100004")), "OK");
  ASSERT_EQ(Restart(), "");
  EXPECT_EQ(Ask(CreateQuery("0001", "", "次の次")), "000100005");
}

TEST_F(CabinetTest, ConcurrentCreatesOfOneNameGiveOneFolder) {
  std::vector<std::string> replies(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < replies.size(); ++i) {
    threads.emplace_back([&, i] { replies[i] = Ask(CreateQuery("0001", "", "同時")); });
  }
  for (auto& t : threads) t.join();
  int codes = 0, dups = 0;
  for (const std::string& r : replies) {
    if (r.size() == 9) ++codes;
    if (r == "ERROR:FOLDER_duplication") ++dups;
  }
  EXPECT_EQ(codes, 1);
  EXPECT_EQ(dups, 7);
  // The data survives a restart of the service.
  cabinet::Settings s;
  std::string err;
  ASSERT_TRUE(cabinet::LoadSettings(page_.string(), s, err)) << err;
  cabinet::Store again(s);
  ASSERT_TRUE(again.Load(err)) << err;
  ASSERT_EQ(again.Folders().size(), 1u);
  EXPECT_EQ(again.Folders()[0].name, "同時");
}

}  // namespace
