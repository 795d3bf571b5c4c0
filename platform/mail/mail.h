// Sending one mail through an SMTP server (libcurl).
#pragma once

#include <string>
#include <string_view>

namespace mail {

// Sends one mail and answers "" when the server accepted it, or a readable error text.
//   server:      "host" or "host:port" (port 25 by default).
//   recipients:  entries separated by tabs; the markers "to", "cc" and "bcc" (any case) make
//                the following addresses plain, copy or blind-copy recipients ("to" before
//                any marker). Blind-copy addresses are in no header.
//   sender:      an address, or a display name followed by the address in "<" and ">".
//   subject:     one line of text (UTF-8), sent RFC 2047 encoded.
//   body:        UTF-8 text (lines end in CRLF or LF), sent as text/plain; charset=UTF-8.
//   attachments: files to attach, separated by tabs ("" for none).
// Nothing is sent when an address is not a plain address (it could carry SMTP commands or
// header lines), when there is no recipient, or when an attachment cannot be read.
std::string SendMail(const std::string& server, const std::string& recipients,
                     const std::string& sender, const std::string& subject,
                     const std::string& body, const std::string& attachments);

// True for an address made only of the characters a plain address may hold (letters, digits,
// and !#$%&'*+-/=?^_`{|}~. with at most one "@" that is neither first nor last); false for
// anything with blanks, control characters, "<", ">", ",", ";", quotes or non-ASCII.
// A bare local part (no "@") is allowed: the batches address local users that way.
bool IsSafeAddress(std::string_view address);

// RFC 2047 "=?UTF-8?B?...?=" words for a header value (plain ASCII without specials is kept).
std::string EncodeHeaderText(std::string_view utf8);

}  // namespace mail
