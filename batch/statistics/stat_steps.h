// The access-log statistics chain: the family's configuration, the steps and the flows of the
// seven programs qelta00, qelta02 to qelta07 (one program built seven times; each main only
// names itself and its step).
//
//   step 0 qelta00  processing days to "./SyoriDate.txt", clear the statistics of those days
//                   (a raw row without an hour 00-23 or a page kind 1-30 fails it, named)
//   step 1 (none)   backup of the raw rows before today
//   step 2 qelta02  hourly counts of every processing day to the hourly aggregation file
//   step 3 qelta03  import of that file into ACCESS_TIME_BAT, then delete it
//   step 4 qelta04  per-page counts to the page aggregation file
//   step 5 qelta05  import of that file into ACCESS_PAGE_BAT, then delete it
//   step 6 qelta06  delete the raw rows of the processing days, then "./SyoriDate.txt"
//   step 7 qelta07  administrators' recipients, then the error-log mail
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "batch/framework/db.h"
#include "batch/statistics/stat_core.h"

namespace statbatch {

// Table names set by a program's main (empty when the program does not use them).
extern std::string gstrInsTableName;   // steps 3 and 5 insert into it
extern std::string gstrDelTableName;   // step 6 deletes from it; step 0 clears hourly days
extern std::string gstrDelTableName2;  // step 0 clears per-page days
extern std::string gstrBackupSuffix;   // middle part of the step-1 backup file name
extern std::string gstrSyoriDateFile;  // "./SyoriDate.txt"

// The family's own settings (folders end with "/" once a step has used them).
struct StatSettings {
  std::string inputFilePath;
  std::string inputFileName01;
  std::string inputFileName02;
  std::string outputFilePath;
  std::string outputFileName01;
  std::string outputFileName02;
  std::string backupFilePath;
};
extern StatSettings gStat;

// The twenty keys of "qelta_conf.ini" in the order they are read.
extern const std::vector<std::string> kStatKeys;

// Reads every key (a missing one is logged to "./DefultLog.log"), stores the common settings
// and the family's own. 0 or -1.
std::int16_t Stat_funGetConfig();

// Runs one step with gobjConnection open; logs its own failures (code "9"). A step number
// outside 0..7 does nothing and returns 0.
std::int16_t Stat_funExecStep(std::int16_t step);

// Query helpers on gobjConnection. Each logs its failures and returns 0 or -1.
// Export: every row's named fields (type "D" as "YYYY/MM/DD HH:MM:SS") as one ","-joined
// CRLF line, CP932, replacing or appending to the file. The file is put in place whole
// (written beside its name and renamed; a link at the name is replaced, not written through).
// A value holding "," or a line break fails the export with a logged line, and the file stays
// as it was.
std::int16_t Stat_funExportFile(const bat::Statement& query, const std::vector<std::string>& columns,
                                std::vector<std::string>& values,
                                const std::vector<std::string>& types, const std::string& path);
std::int16_t Stat_funExportFileAppend(const bat::Statement& query,
                                      const std::vector<std::string>& columns,
                                      std::vector<std::string>& values,
                                      const std::vector<std::string>& types,
                                      const std::string& path);
// The first row's named fields into values (unchanged when there is no row).
std::int16_t Stat_funSelectOne(const bat::Statement& query, const std::vector<std::string>& columns,
                               std::vector<std::string>& values,
                               const std::vector<std::string>& types);

// The programs: sets the names of the program and runs its flow. Returns the exit status.
int Stat_Main(const std::string& programName);

}  // namespace statbatch
