// The reduced build of the web class: the section list only, settings from "DROPSRV.ini".
// Hosted by the same engine at its own page path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/odbc/odbc.h"
#include "platform/pageengine/pageengine.h"
#include "server/request/shiftsrv.h"

namespace dropsrv {

inline constexpr const char* kDropSrvPagePath = "/asp/orgshift/Server/DROPSRV.ASP";

struct DropSrvOptions {
  std::string iniName = "DROPSRV.ini";
  std::string dbUser;      // the configured database login (see orgshift::ShiftSrvOptions)
  std::string dbPassword;
};

class SHIFTSRV : public pageengine::WebClass {
 public:
  SHIFTSRV(pageengine::PageContext& ctx, const DropSrvOptions& options);
  ~SHIFTSRV() override;

  // Reads ReqNo only: "101" lists the sections; "001", "002", "102"-"107", "201"-"209" answer
  // an empty reply; anything else "ERROR:NOREQUESTCODE".
  void WebClass_Start() override;

  void GetAllGroupList();
  // The five folder-tool settings, or "ERROR:READINFOFILE_SV_ADDRESS" /
  // "ERROR:READINFOFILE_SV_FOLDER" (not called by the start event).
  int32_t GetServerInformation();
  int16_t ComIniFileLoad(const std::string& sKey, std::string& sValue, std::string& sErrMsg);
  int32_t Com_funDbOpen(const std::string& sDb_nm, const std::string& sUser_nm,
                        const std::string& sPasswd, odbc::Connection& objDataBase,
                        std::string& sErrMsg);

 private:
  const DropSrvOptions& options_;
  std::unique_ptr<orgshift::SettingsFile> settings_;
};

}  // namespace dropsrv
