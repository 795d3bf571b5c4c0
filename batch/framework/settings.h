// The settings of a batch run, stored by the family's configuration step (config.h) and only
// read afterwards.
#pragma once

#include <cstdint>
#include <string>

namespace bat {

// The thirteen settings that every family reads (pirnex00 all but COMMIT_TIMING_COUNT).
// Stored by Bat_funStoreCommonSettings (config.h) once every key of the family was read.
struct CommonSettings {
  std::int16_t dbType = 0;        // DB_TYPE: 0 quotes identifiers with "", others with []
  std::string localDbDsn;         // LOCAL_DB_DSN
  std::string localDbUser;        // LOCAL_DB_USER
  std::string localDbPassword;    // LOCAL_DB_PASSWORD (never logged)
  std::string flagFilePath;       // FLAG_FILE_PATH as read ("/" is added at each use)
  std::string flagFileName;       // FLAG_FILE_NAME
  std::string logFilePath;        // LOG_FILE_PATH
  std::string sendmailService;    // SENDMAIL_SERVICE as read (tested by Bat_Val or as "1")
  std::string svName;             // SV_NAME, "host" or "host:port"
  std::string domainName;         // DOMAIN_NAME as read
  std::string commitTimingCount;  // COMMIT_TIMING_COUNT as read ("" when not read)
  std::int16_t commitLimit = 0;   // its leading number rounded; 0..32766 (else a config error)
};

extern CommonSettings gSettings;
extern std::string gstrLogFileName;  // LOG_FILE_HEADNAME + run date "YYYYMMDD" + ".log"
extern std::string gstrMailFrom;     // sender address (Bat_strMailAddress of MAIL_FROM)

}  // namespace bat
