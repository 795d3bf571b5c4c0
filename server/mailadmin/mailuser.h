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
  // removes both under its lock, and only while the account carries the mark; a folder a marked
  // addition found there is not the account's, and the tool leaves it), unless this is set: a
  // line an earlier version wrote down said the folder was there before the account was made.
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
  // Given to a restore: the emptying may not have happened. A file it never emptied still holds
  // every entry of its content (whatever was added since) and is left as it is; a file that
  // lacks one of them was emptied, even when an address it held was added again since.
  bool onlyEmptied = false;
};

// The result of an emptying of a list (funTakeMailListMembers) that failed on the way and
// could not give back what it had emptied: its member files may be half emptied.
inline constexpr int kListLeftHalfEmptied = -2;

// A mark as the account tool takes it as an argument and keeps it: letters and digits only.
inline bool IsPlainMark(const std::string& mark) {
  return !mark.empty() && mark.size() <= 64 &&
         mark.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"
                                "ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos;
}

// In the answer of a removal with a mark that left an account it did not make.
inline constexpr const char* kAccountStays = " stays: it does not carry the mark";

}  // namespace orgshift
