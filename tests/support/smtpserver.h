// An SMTP server for tests (aiosmtpd on loopback) that keeps every mail it accepts, and the
// mails it received decoded by an independent decoder (Python's email package).
//
//   testsupport::SmtpServer smtp;
//   ASSERT_TRUE(smtp.Start());
//   ... send to smtp.address() ...
//   auto mails = smtp.Mails();
#pragma once

#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/testdb.h"

namespace testsupport {

// A mail as the SMTP server received it, decoded.
struct Mail {
  std::string from;                      // From header (display name decoded)
  std::vector<std::string> to;           // addresses of the To header
  std::vector<std::string> cc;           // addresses of the Cc header
  std::string subject;                   // decoded
  std::string body;                      // decoded text
  std::string envelopeFrom;              // MAIL FROM
  std::vector<std::string> envelopeTo;   // every RCPT TO, blind copies included
  std::string contentType;               // e.g. "text/plain; charset=\"utf-8\""
  std::string raw;                       // the message as stored
};

// An SMTP server on 127.0.0.1 (aiosmtpd) writing a Maildir; stopped at destruction.
class SmtpServer {
 public:
  enum class Mode {
    Accept,  // takes every mail
    Refuse,  // answers every RCPT TO with 550
    RefuseSome,  // answers RCPT TO with 550 for addresses beginning with "refused", takes the rest
  };
  SmtpServer();
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  // Starts the server and waits until it listens; false when it could not start.
  // With quitAfter > 0 the server ends (as one that goes away) when a mail is begun after it
  // has taken that many: that conversation breaks off and later connections are refused.
  bool Start(Mode mode = Mode::Accept, int quitAfter = 0) {
    return Launch(mode, quitAfter) && Ready();
  }
  // The two halves of Start, so that a test can prepare other things (a database) while the
  // server starts: Launch starts the program, Ready waits until it listens.
  bool Launch(Mode mode = Mode::Accept, int quitAfter = 0);
  bool Ready();
  int port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>", the SV_NAME form
  // Every mail received so far, oldest first. A mail is stored before the server confirms it,
  // so after a program has ended its mails are all here.
  std::vector<Mail> Mails() const;

  // "127.0.0.1:<port>" of a port where nothing listens (connections are refused).
  static std::string DownAddress();

 private:
  std::string DecodedDir() const;

  testsupport::TempDir dir_;
  testsupport::Process proc_;
  int port_ = 0;
};

}  // namespace testsupport
