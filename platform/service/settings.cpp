// The settings file reader shared by both builds of the web class.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/text/keyvalue.h"
#include "platform/text/strings.h"
#include "platform/service/settings.h"

namespace orgshift {

namespace {

constexpr size_t kMaxEntries = 32767;

std::string FileErrorText(int number, const std::string& description) {
  return "エラー番号 " + std::to_string(number) + " " + description;
}

}  // namespace

struct SettingsFile::Table {
  // A failure of the read (the file could not be opened or read): that lookup fails with the
  // message, later ones find nothing.
  std::string readError;
  // An invalid line: every lookup fails with the message.
  std::string invalidLine;
  // Too many entries: the first lookup fails with the message, later ones use what was read.
  std::string overflow;
  std::vector<std::pair<std::string, std::string>> entries;  // key upper-cased, value
};

namespace {

std::atomic<uint64_t> fileReads{0};

std::shared_ptr<const SettingsFile::Table> ReadTable(const std::string& path) {
  ++fileReads;
  auto t = std::make_shared<SettingsFile::Table>();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int e = errno != 0 ? errno : ENOENT;
    t->readError = FileErrorText(e, std::strerror(e));
    return t;
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) {
    const int e = errno != 0 ? errno : EIO;
    t->readError = FileErrorText(e, std::strerror(e));
    return t;
  }
  for (const text::KeyValueLine& line : text::KeyValueLines(buf.str())) {
    std::string key, value;
    const text::EnvironmentLine kind = text::ParseEnvironmentLine(line, key, value);
    if (kind == text::EnvironmentLine::Skipped) continue;
    if (kind == text::EnvironmentLine::Invalid) {
      t->invalidLine = "環境ファイル(" + path + ")の\"" + line.line + "\"は無効な設定です";
      t->entries.clear();
      return t;
    }
    if (t->entries.size() >= kMaxEntries) {
      t->overflow = FileErrorText(EOVERFLOW, "too many settings (more than 32767)");
      return t;
    }
    t->entries.emplace_back(std::move(key), std::move(value));
  }
  return t;
}

// What tells a changed file: a write changes the modification and change times (and usually
// the size), a replacement the inode.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// The table of a file, read again only when the file changed. A file that cannot be looked
// at is read every time (its failure is what the caller reports).
std::shared_ptr<const SettingsFile::Table> CurrentTable(const std::string& path) {
  struct Cached {
    FileStamp stamp;
    bool settled = false;
    std::shared_ptr<const SettingsFile::Table> table;
  };
  static std::mutex mutex;
  static std::map<std::string, Cached> cache;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ReadTable(path);
  FileStamp stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = cache.find(path);
    if (it != cache.end() && it->second.settled && it->second.stamp == stamp) {
      return it->second.table;
    }
  }
  // Stamped before reading: a change during the read shows at the next lookup. File times
  // advance in clock ticks, so two writes of the same size within one tick look alike: a file
  // written less than a second ago is read again each time until it has settled.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const bool settled = now.tv_sec - st.st_mtim.tv_sec > 1;
  auto table = ReadTable(path);
  std::lock_guard<std::mutex> lock(mutex);
  cache[path] = {stamp, settled, table};
  return table;
}

}  // namespace

uint64_t SettingsFile::FileReads() { return fileReads.load(); }

int16_t SettingsFile::Lookup(const std::string& sKey, std::string& sValue, std::string& sErrMsg) {
  if (!loaded_) {
    table_ = CurrentTable(path_);
    if (!table_->invalidLine.empty()) {
      sErrMsg = table_->invalidLine;
      return -1;  // not loaded: the next lookup looks at the file again
    }
    loaded_ = true;
    if (!table_->readError.empty()) {
      sErrMsg = table_->readError;
      return -1;
    }
    if (!table_->overflow.empty()) {
      sErrMsg = table_->overflow;
      return -1;
    }
  }
  const std::string wanted = text::ToUpperAscii(sKey);
  const std::string* found = nullptr;
  for (const auto& entry : table_->entries) {
    if (entry.first == wanted) found = &entry.second;
  }
  if (!found || found->empty()) {
    sErrMsg = "環境ファイル(" + path_ + ")に『" + sKey + "』が存在しません。";
    return -1;
  }
  sValue = *found;
  return 0;
}

}  // namespace orgshift
