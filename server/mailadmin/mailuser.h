// The user values that the mail server's account and alias steps use, handed over by the user
// registration.
#pragma once

#include <string>
#include <vector>

namespace orgshift {

struct MailUser {
  std::string id;
  std::string password;   // in clear, for the account tool; empty when the stored one is kept
  std::string mail;       // the user's MAIL value: an alias when aliasFlag is "1"
  std::string aliasFlag;  // IMAIL_FLG: "1" when mail is an alias of the mail server
  // An addition marks the account it makes with this (letters and digits); a removal with a
  // mark removes the account only while it carries that mark, and otherwise succeeds with
  // kAccountStays in its answer.
  std::string mark;
  // A marked removal takes the account's mailbox folder users/<id> with the account (the tool
  // removes both under its lock, and only while the account carries the mark), unless this is
  // set: the folder was there before the account was made, with another's mail.
  bool mailboxStays = false;
};

// What the two member files of a mailing list hold ("users.lst" and "users.txt"), each file's
// entries that are not blank, in the file's order. The mail server keeps the two files apart,
// so they may differ: each is read, emptied and put back on its own.
struct MailListMembers {
  std::vector<std::string> lst;
  std::vector<std::string> txt;
  // Each file's whole content as read, byte for byte ("" for a file that is not there). Given
  // to a restore with `exact`, these go back in place of the entries.
  std::string lstBytes, txtBytes;
  bool exact = false;
  // Given to a restore: the emptying may not have happened. It replaces a file whole, so a file
  // that still holds any entry of its content was never emptied and is left as it is.
  bool onlyEmptied = false;
};

// A mark as the account tool takes it as an argument and keeps it: letters and digits only.
inline bool IsPlainMark(const std::string& mark) {
  return !mark.empty() && mark.size() <= 64 &&
         mark.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"
                                "ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos;
}

// In the answer of a removal with a mark that left an account it did not make.
inline constexpr const char* kAccountStays = " stays: it does not carry the mark";

}  // namespace orgshift
