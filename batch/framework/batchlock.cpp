// batchlock FAMILY: prints the family's run-lock file, read from "<FAMILY>_conf.ini" in the
// current folder as the family's programs read it (FLAG_FILE_PATH and FLAG_FILE_NAME), so that
// the chain runner can hold that lock for the whole chain. Exit 0 with the path on stdout; 1
// (nothing printed) when the configuration names no flag file, or it cannot be read.
#include <iostream>
#include <string>

#include "batch/framework/config.h"
#include "batch/framework/lock.h"
#include "batch/framework/run.h"
#include "batch/framework/settings.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]).empty()) {
    std::cerr << "usage: batchlock FAMILY\n";
    return 64;
  }
  bat::gstrIniFileName = std::string(argv[1]) + "_conf.ini";
  std::string errText;
  if (bat::Bat_funGetIniData("FLAG_FILE_PATH", bat::gSettings.flagFilePath, errText) != 0 ||
      bat::Bat_funGetIniData("FLAG_FILE_NAME", bat::gSettings.flagFileName, errText) != 0 ||
      bat::gSettings.flagFilePath.empty() || bat::gSettings.flagFileName.empty())
    return 1;
  std::cout << bat::Bat_strRunLockPath() << "\n";
  return 0;
}
