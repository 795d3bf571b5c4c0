// Members shared between the request files of the maintenance library.
#pragma once

#include <string>
#include <vector>

#include "server/maintenance/common.h"
#include "server/maintenance/host.h"
#include "server/maintenance/maintenance.h"

namespace maint {

// Section rows. `d` is the 13-value section data array.
int funGetRespidx(Host& host, odbc::Connection& conn, std::string& sNAdm_cd, std::string& sErrMsg);
int Group_funNextSortidx(Host& host, odbc::Connection& conn, const std::string& strGroup,
                         std::string& iNSort_idx, std::string& sErrMsg);
// SEC_TREE and TREE_NM of a section; found is false when there is no such section.
int funGetUpperTree1(Host& host, odbc::Connection& conn, const std::string& sGroup_cd,
                     std::string& sTree_cd, std::string& sTree_nm, bool& found,
                     std::string& sErrMsg);
int funInsGroup(Host& host, odbc::Connection& conn, const std::string& jinji,
                const std::vector<std::string>& d, std::string& sErrMsg);
int funUpdGroup(Host& host, odbc::Connection& conn, const std::string& jinji,
                const std::vector<std::string>& d, std::string& sErrMsg);
int funDelGroup(Host& host, odbc::Connection& conn, const std::string& sDelSec_cd,
                std::string& sDel_Flg, std::string& sErrMsg);

// Rows of a section and its subtree: SEC_CD, SEC_TREE, SEC_NM, TREE_NM.
int Com043_funUpdAdmRecord(Host& host, odbc::Connection& conn, const std::string& sSec_tree,
                           std::vector<std::vector<std::string>>& SecList, std::string& sErrMsg);

// The name a section shows in a name path: a name holding "/ " loses all its blanks there.
std::string PathName(const std::string& name);
// The pieces of a name path from index k on, trimmed and joined with " / ".
std::string NamePathTail(const std::string& treeNm, size_t k);
// Number of codes above `code` in a code path (the parts before it).
size_t PartsAbove(const std::string& secTree, const std::string& code);

}  // namespace maint
