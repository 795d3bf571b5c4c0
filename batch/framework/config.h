// The family configuration file "<family>_conf.ini" in the current directory.
//
// Format (CP932 with CRLF; LF and UTF-8 are accepted too): one "KEY=value" per line; text
// from "#" on is a comment; lines without "=" are skipped; a line with two "=" or an empty key
// or value stops the loading. Keys compare without regard to case; the last occurrence wins.
// Every key a program asks for is required.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bat {

// Answers one key from the file, loaded into a process-wide cache at the first call.
// value receives the last setting of that key (pass it empty). Error texts:
//   file unreadable: "エラー番号 53 ファイルが見つかりません。(<path>)" and the like;
//   invalid line:    "環境ファイル(<path>)の\"<line>\"は無効な設定です" (a LOCAL_DB_PASSWORD
//                    line is shown only up to its first "=");
//   missing key:     "環境ファイル(<path>)に『<key>』が存在しません。".
std::int16_t Bat_funGetIniData(const std::string& key, std::string& value, std::string& errText);

// Full path of the family's file: current directory, "/", gstrIniFileName.
std::string Bat_strIniFilePath();

// The common keys in the order of their table. Families read them in their own order,
// mixed with their own keys (see the family's key list).
extern const std::vector<std::string> kCommonKeys;

// Values read by Bat_funReadConfigKeys, by key as it was asked for.
using ConfigValues = std::map<std::string, std::string>;

// Reads the keys in the given order. At the first key that cannot be read it writes the
// reader's error text with code "9" under gstrProgramName to the log (the daily log's name is
// not known yet, so it lands in "./DefultLog.log") and returns -1; nothing is stored.
std::int16_t Bat_funReadConfigKeys(const std::vector<std::string>& keys, ConfigValues& values);

// Stores the common keys present in values into gSettings and derives gstrLogFileName (from
// LOG_FILE_HEADNAME and the run date) and gstrMailFrom (from MAIL_FROM and DOMAIN_NAME).
// DB_TYPE must be a whole number from -32768 to 32767 and COMMIT_TIMING_COUNT (when present)
// must give a limit from 0 to 32766; otherwise the value is a configuration error: it is logged
// like a reader error (code "9", fallback log), nothing is stored and -1 is returned.
std::int16_t Bat_funStoreCommonSettings(const ConfigValues& values);

// A family setting stored as a 16-bit integer (SYORI_DAY and the like): the value of key in
// values must be a whole number from -32768 to 32767, else it is a configuration error logged
// as for DB_TYPE (code "9", fallback log) and -1 is returned with out unchanged.
std::int16_t Bat_funStoreInt16Setting(const ConfigValues& values, const std::string& key,
                                      std::int16_t& out);

// Bat_funReadConfigKeys then Bat_funStoreCommonSettings: the whole configuration step of a
// family whose own keys need no checking (the family stores them from values afterwards).
std::int16_t Bat_funReadConfig(const std::vector<std::string>& keys, ConfigValues& values);

// The address rule of the sender and of the administrators: local + "@" + trimmed domain, or
// local directly followed by the trimmed domain when that is empty or begins with "@".
std::string Bat_strMailAddress(const std::string& local, const std::string& domain);

}  // namespace bat
