/*
 * Loads the family's KEY=value file once into a process-wide cache and turns the values a program
 * asks for into its settings. The first lookup loads the file that gstrIniFileName names at that
 * moment, so the name must be set before it; later lookups answer from the cache. The full
 * configuration step has two stages: the requested keys are read in order into a map, then the map
 * is checked and copied to gSettings, the log file name and the sender address. A plain lookup
 * only returns an error text, while the configuration steps write theirs to the log.
 */
#include "batch/framework/config.h"

#include <unistd.h>

#include <cmath>
#include <climits>
#include <cstdlib>
#include <utility>

#include "batch/framework/dates.h"
#include "batch/framework/errors.h"
#include "batch/framework/fileio.h"
#include "batch/framework/log.h"
#include "batch/framework/run.h"
#include "batch/framework/settings.h"
#include "batch/framework/testhooks.h"
#include "batch/framework/values.h"
#include "platform/text/keyvalue.h"
#include "platform/text/text.h"

namespace bat {

// Bat_funStoreCommonSettings names each of these keys again, so a key added here also needs a line
// there to reach gSettings.
const std::vector<std::string> kCommonKeys = {
    "DB_TYPE",         "LOCAL_DB_DSN",      "LOCAL_DB_USER", "LOCAL_DB_PASSWORD",
    "FLAG_FILE_PATH",  "FLAG_FILE_NAME",    "LOG_FILE_PATH", "LOG_FILE_HEADNAME",
    "SENDMAIL_SERVICE", "SV_NAME",          "DOMAIN_NAME",   "MAIL_FROM",
    "COMMIT_TIMING_COUNT"};

namespace {

// The settings of the file, loaded once per process.
struct IniCache {
  // Set only at the end of a successful load, so after a failure the next lookup reads the file
  // again.
  bool filled = false;
  std::int16_t count = 0;
  // Runs parallel to values: keys[i] belongs to values[i], in file order, with repeated keys kept.
  std::vector<std::string> keys;  // upper-cased
  std::vector<std::string> values;
};

IniCache& Cache() {
  static IniCache cache;
  return cache;
}

// The folder the program was started in, where its file is looked for.
std::string StartFolder() {
  std::string cwd = ".";
  // With a null buffer and size 0, glibc allocates the result with malloc, so it has to be freed
  // here. If the call fails, "." stands in for the folder.
  if (char* p = ::getcwd(nullptr, 0)) {
    cwd = p;
    std::free(p);
  }
  return cwd;
}

// Parses into local vectors and hands them to the cache only after the last line was accepted, so
// a bad line late in the file leaves no half-filled cache.
std::int16_t Load(std::string& errText) {
  IniCache& cache = Cache();
  std::string path = Bat_strIniFilePath();
  std::string bytes;
  // The error text names the file looked for, in the folder the program was started in; the
  // run's end repeats it on stderr, since its line lands in the fallback log of that very
  // folder, where someone who started the program in the wrong folder does not look.
  if (!fileio::ReadAll(path, bytes, errText)) return kFailed;
  std::vector<std::string> keys, values;
  long count = 0;
  for (const text::KeyValueLine& line : text::KeyValueLines(bytes)) {
    std::string key, value;
    const text::EnvironmentLine kind = text::ParseEnvironmentLine(line, key, value);
    if (kind == text::EnvironmentLine::Skipped) continue;  // a heading or plain words
    if (kind == text::EnvironmentLine::Invalid) {
      // The password must not reach the log: its line is shown only up to the "=".
      std::string shown =
          key == "LOCAL_DB_PASSWORD" ? line.line.substr(0, line.line.find('=') + 1) : line.line;
      errText = "環境ファイル(" + path + ")の\"" + shown + "\"は無効な設定です";
      return kFailed;
    }
    // The count has to fit the 16-bit field: setting 32767 is accepted, setting 32768 ends the
    // load with the overflow text.
    if (++count > SHRT_MAX) {
      errText = Bat_RuntimeErrText(kErrOverflow);
      return kFailed;
    }
    keys.push_back(std::move(key));
    values.push_back(std::move(value));
  }
  cache.keys = std::move(keys);
  cache.values = std::move(values);
  cache.count = std::int16_t(count);
  cache.filled = true;
  return kOk;
}

// A setting that the reader found but the program cannot use: logged like a reader error.
std::int16_t BadValue(const std::string& key, const std::string& value, const char* what) {
  // The value is logged as written, so a key that holds a secret must not be checked through here.
  Bat_subLogError("環境ファイル(" + Bat_strIniFilePath() + ")の『" + key + "』の値(" + value +
                  ")は" + what);
  return kFailed;
}

}  // namespace

namespace testhooks {
void ResetIniCache() { Cache() = IniCache{}; }
}  // namespace testhooks

std::string Bat_strIniFilePath() {
  // The working folder is asked for at each call. "/" already ends in a slash and gets no second
  // one, while "/run" becomes "/run/" before the file name is added.
  std::string cwd = StartFolder();
  if (cwd.empty() || cwd.back() != '/') cwd += '/';
  return cwd + gstrIniFileName;
}

std::int16_t Bat_funGetIniData(const std::string& key, std::string& value, std::string& errText) {
  value.clear();
  if (!Cache().filled && Load(errText) != kOk) return kFailed;
  const IniCache& cache = Cache();
  std::string wanted = text::ToUpperAscii(key);
  // The scan goes on past a match so that a later line overrides an earlier one: with A=1 and then
  // A=2, the answer is "2".
  for (size_t i = 0; i < cache.keys.size(); ++i)
    if (cache.keys[i] == wanted) value = cache.values[i];
  // An empty value is the sign that no line matched, which is why value is cleared at the start.
  if (!value.empty()) return kOk;
  errText = "環境ファイル(" + Bat_strIniFilePath() + ")に『" + key + "』が存在しません。";
  return kFailed;
}

// Values read before a failing key stay in the map, so the caller must go by the return code.
std::int16_t Bat_funReadConfigKeys(const std::vector<std::string>& keys, ConfigValues& values) {
  for (const std::string& key : keys) {
    std::string value, errText;
    if (Bat_funGetIniData(key, value, errText) != kOk) {
      Bat_subLogError(errText);
      return kFailed;
    }
    values[key] = value;
  }
  return kOk;
}

// Checks both numeric settings before assigning anything, so a refused value leaves gSettings, the
// log name and the sender as they were. An absent key is no error here: a number becomes 0 and a
// text empty.
std::int16_t Bat_funStoreCommonSettings(const ConfigValues& values) {
  auto has = [&](const char* k) { return values.count(k) != 0; };
  auto get = [&](const char* k) {
    auto it = values.find(k);
    return it == values.end() ? std::string() : it->second;
  };
  std::int16_t dbType = 0;
  if (has("DB_TYPE") && Bat_funStoreInt16Setting(values, "DB_TYPE", dbType) != kOk) return kFailed;
  std::int16_t limit = 0;
  if (has("COMMIT_TIMING_COUNT")) {
    // In the default rounding mode halves go to the even number, so 2.5 gives 2 and 3.5 gives 4;
    // the range is checked after that. A batch holds limit + 1 statements, so the ceiling of 32766
    // allows 32767 of them, the largest 16-bit value.
    double v = std::nearbyint(Bat_Val(get("COMMIT_TIMING_COUNT")));
    if (v < 0 || v > SHRT_MAX - 1)
      return BadValue("COMMIT_TIMING_COUNT", get("COMMIT_TIMING_COUNT"), "0から32766の範囲外です。");
    limit = std::int16_t(v);
  }

  CommonSettings s;
  s.dbType = dbType;
  s.localDbDsn = get("LOCAL_DB_DSN");
  s.localDbUser = get("LOCAL_DB_USER");
  s.localDbPassword = get("LOCAL_DB_PASSWORD");
  s.flagFilePath = get("FLAG_FILE_PATH");
  s.flagFileName = get("FLAG_FILE_NAME");
  s.logFilePath = get("LOG_FILE_PATH");
  s.sendmailService = get("SENDMAIL_SERVICE");
  s.svName = get("SV_NAME");
  s.domainName = get("DOMAIN_NAME");
  s.commitTimingCount = get("COMMIT_TIMING_COUNT");
  s.commitLimit = limit;
  // Replaces the settings as a whole, so the earlier value of a key absent from values is not
  // kept.
  gSettings = s;
  // Unlike gSettings, the log name and the sender keep their earlier content when their key is
  // absent.
  if (has("LOG_FILE_HEADNAME")) gstrLogFileName = get("LOG_FILE_HEADNAME") + Bat_strRunYmd() + ".log";
  if (has("MAIL_FROM")) gstrMailFrom = Bat_strMailAddress(get("MAIL_FROM"), get("DOMAIN_NAME"));
  return kOk;
}

std::int16_t Bat_funStoreInt16Setting(const ConfigValues& values, const std::string& key,
                                      std::int16_t& out) {
  auto it = values.find(key);
  const std::string value = it == values.end() ? std::string() : it->second;
  std::int16_t v = 0;
  if (!text::ParseInt16(value, v)) return BadValue(key, value, "-32768から32767の整数ではありません。");
  // Written only after the parse succeeded, so a refused value cannot disturb what the caller had.
  out = v;
  return kOk;
}

std::int16_t Bat_funReadConfig(const std::vector<std::string>& keys, ConfigValues& values) {
  if (Bat_funReadConfigKeys(keys, values) != kOk) return kFailed;
  return Bat_funStoreCommonSettings(values);
}

std::string Bat_strMailAddress(const std::string& local, const std::string& domain) {
  std::string d = text::TrimSpaces(domain);
  if (!d.empty() && d[0] != '@') return local + "@" + d;
  return local + d;
}

}  // namespace bat
