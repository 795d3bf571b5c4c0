// Who is running: the names a program's main sets before its flow runs (Bat_Main, flows.h).
//
// A batch program is one process per run and one thread; these names, the settings
// (settings.h) and the connection (db.h) are filled once at the start of the run and only read
// afterwards.
#pragma once

#include <string>

namespace bat {

extern std::string gstrProgramName;  // first field of every log and flag line
extern std::string gstrTableName;    // the table the work step works on
extern std::string gstrIniFileName;  // the family's configuration file, "<family>_conf.ini"

}  // namespace bat
