// What the folder tool's window files share: the texts it shows in more than one place.
#pragma once

#include <string>

#include "documents/common/failures.h"

namespace filedrop {

// The type column's text of a folder row, in both panes (rows are told apart by it).
inline constexpr char kFolderType[] = "ファイル フォルダ";
inline constexpr char kServiceTitle[] = "グループウェア - 共有書庫";
inline constexpr char kListFailed[] = "共有書庫の情報取得でエラーが発生しました。";
inline constexpr char kTooDeep[] =
    "フォルダの最大階層数[20]をこえました。\r\nこれ以上フォルダを作成できません。";

// A service's reply in words (the failures both documents name the same way), a line break and
// the sentence; the sentence alone when the service said nothing. server: where the request
// went.
inline std::string ReplyAnd(const std::string& reply, const std::string& server,
                            const std::string& sentence) {
  return reply.empty() ? sentence : docs::ReplyInWords(reply, server) + "\r\n" + sentence;
}

}  // namespace filedrop
