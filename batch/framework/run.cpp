/*
 * Defines the one process-wide copy of the names and settings declared extern in the headers.
 */
#include "batch/framework/run.h"

#include "batch/framework/settings.h"

namespace bat {

std::string gstrProgramName;
std::string gstrTableName;
std::string gstrIniFileName;
CommonSettings gSettings;
std::string gstrLogFileName;
std::string gstrMailFrom;

}  // namespace bat
