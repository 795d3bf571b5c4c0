// What the folder tool's own files share: the texts it shows in more than one place and the
// path arithmetic of its two panes. Private to the tool.
#pragma once

#include <string>

namespace filedrop {

// The type column's text of a folder row, in both panes (rows are told apart by it).
inline constexpr char kFolderType[] = "ファイル フォルダ";
inline constexpr char kServiceTitle[] = "グループウェア - 共有書庫";
inline constexpr char kListFailed[] = "共有書庫の情報取得でエラーが発生しました。";
inline constexpr char kTooDeep[] =
    "フォルダの最大階層数[20]をこえました。\r\nこれ以上フォルダを作成できません。";

// The last n characters (bytes) of s, or all of it.
inline std::string Last(const std::string& s, size_t n) {
  return s.size() > n ? s.substr(s.size() - n) : s;
}

// dir and name with one slash between them.
inline std::string Join(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace filedrop
