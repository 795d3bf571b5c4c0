// Organisation maintenance: the change requests 201 to 213 of the organisation request
// protocol (users, sections, memberships, display order, section moves, per-user menus).
// Every request checks the administrators' session, does its work in one transaction on its
// own connection and writes its whole reply through the Host.
#pragma once

#include <string>
#include <vector>

#include "server/maintenance/host.h"

namespace maint {

// Runs the change request with this number (201 to 213), reading its parameters from the query
// string as the request table gives them. False when the number is not one of them.
bool Dispatch(Host& host, const std::string& reqNo);

// 201 add ("3"), 202 change ("2"), 203 delete ("1") a section.
void RegistGroup(Host& host, const std::string& sUpdKbn, const std::string& strGroup,
                 const std::string& strGroupNM, const std::string& strDspNM,
                 const std::string& strBusho, const std::string& strMAIL);
// 204 add ("3"), 205 change ("2"), 206 delete ("1") a user.
void RegistUser1(Host& host, const std::string& sUpdKbn, const std::string& strUser,
                 const std::string& strUserKJ, const std::string& strUserKN,
                 const std::string& strPass, const std::string& strMAIL,
                 const std::string& flgMAIL, const std::string& strTEL,
                 const std::string& strPostNM, const std::string& strDspNM,
                 std::string strMailUseFlg, const std::string& strMail_NM);
// 207 add ("3"), 208 change ("2"), 209 remove ("1") a membership.
void RegistMember(Host& host, const std::string& sUpdKbn, const std::string& strGroup,
                  const std::string& strUser, const std::string& strPkbn,
                  const std::string& strPost, const std::string& strStymd,
                  const std::string& strEdymd);
// 210: section strGroup1 moves just before strGroup2 among the children of strGroup3.
void ChangeGroupDisp(Host& host, const std::string& strGroup1, const std::string& strGroup2,
                     const std::string& strGroup3);
// 211: member strUser1 moves just before strUser2 within section strGroup.
void ChangeUserDisp(Host& host, const std::string& strUser1, const std::string& strUser2,
                    const std::string& strGroup);
// 212: section strGroup1 with its subtree moves under strGroup2.
void ChangeGroupTree(Host& host, const std::string& strGroup1, const std::string& strGroup2);
// 213: the user's menu flags; the reply is empty on success. 0 or -1.
int ChangeUserMenu(Host& host, const std::string& sUpdKbn, const std::string& strUser_cd,
                   const std::string& strUser_Menu);

// The 26 menu codes, in the column order of the per-user menu table.
const std::vector<std::string>& MenuCodes();

}  // namespace maint
