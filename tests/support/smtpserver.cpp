#include "tests/support/smtpserver.h"

#include <fstream>
#include <sstream>

#include "tests/support/wait.h"

namespace testsupport {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Reads a Maildir and prints each message decoded, one "FIELD <hex of UTF-8>" per line and
// "END" after each message, oldest first. Python's email package is the independent decoder
// of what the mail component encoded.
constexpr const char* kDecodeMaildir = R"PY(
import sys, os, email, email.policy, email.utils
d = sys.argv[1]
files = []
for sub in ('new', 'cur'):
    p = os.path.join(d, sub)
    if os.path.isdir(p):
        for n in os.listdir(p):
            fp = os.path.join(p, n)
            files.append((os.stat(fp).st_mtime_ns, n, fp))
files.sort()
def out(k, v):
    sys.stdout.write(k + ' ' + str(v).encode('utf-8', 'surrogateescape').hex() + '\n')
for _, _, fp in files:
    raw = open(fp, 'rb').read()
    m = email.message_from_bytes(raw, policy=email.policy.default)
    out('FROM', m.get('From', ''))
    for h, k in (('To', 'TO'), ('Cc', 'CC')):
        for _, a in email.utils.getaddresses([str(x) for x in m.get_all(h, [])]):
            if a:
                out(k, a)
    out('SUBJECT', m.get('Subject', ''))
    body = m.get_body(preferencelist=('plain',))
    out('BODY', body.get_content() if body is not None else '')
    out('EFROM', m.get('X-MailFrom', ''))
    for a in str(m.get('X-RcptTo', '')).split(','):
        a = a.strip()
        if a:
            out('ETO', a)
    out('CTYPE', m.get('Content-Type', ''))
    out('RAW', raw.decode('utf-8', 'replace'))
    sys.stdout.write('END\n')
)PY";

// The SMTP server: it binds a port the system chooses and prints it once it listens, so two
// tests starting servers at the same time can never share one (a port found free and then
// bound by the server could be taken by another test's server in between).
constexpr const char* kSmtpServer = R"PY(
import asyncio, socket, sys
from aiosmtpd.smtp import SMTP
from aiosmtpd.handlers import Mailbox
class Refuse:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        return '550 5.7.1 Recipient refused'
mode, maildir = sys.argv[1], sys.argv[2]
handler = Mailbox(maildir) if mode == 'accept' else Refuse()
sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
sock.bind(('127.0.0.1', 0))
sock.listen(16)
loop = asyncio.new_event_loop()
asyncio.set_event_loop(loop)
loop.run_until_complete(loop.create_server(lambda: SMTP(handler), sock=sock))
print(sock.getsockname()[1], flush=True)
loop.run_forever()
)PY";

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

bool WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
  return bool(f);
}

}  // namespace

SmtpServer::SmtpServer() = default;
SmtpServer::~SmtpServer() { proc_.Stop(); }

bool SmtpServer::Start(Mode mode) {
  const std::string script = dir_.path() + "/smtpserver.py";
  const std::string out = dir_.path() + "/smtp.out";
  if (!WriteBytes(script, kSmtpServer) ||
      !proc_.Start({kPython, script, mode == Mode::Accept ? "accept" : "refuse",
                    dir_.path() + "/Maildir"},
                   dir_.path(), {}, out, dir_.path() + "/smtp.err"))
    return false;
  // The port is printed once the server listens.
  int port = 0;
  WaitUntil(
      [&] {
        std::ifstream f(out);
        return (f >> port && port > 0) || !proc_.Running();
      },
      std::chrono::seconds(15));
  if (port > 0) {
    port_ = port;
    return true;
  }
  proc_.Stop();
  return false;
}

std::string SmtpServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<Mail> SmtpServer::Mails() const {
  std::string output;
  Run({kPython, "-c", kDecodeMaildir, dir_.path() + "/Maildir"}, "", {}, &output);
  std::vector<Mail> mails;
  Mail cur;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line == "END") {
      mails.push_back(cur);
      cur = Mail();
      continue;
    }
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    std::string key = line.substr(0, sp), value = FromHex(line.substr(sp + 1));
    if (key == "FROM") cur.from = value;
    else if (key == "TO") cur.to.push_back(value);
    else if (key == "CC") cur.cc.push_back(value);
    else if (key == "SUBJECT") cur.subject = value;
    else if (key == "BODY") cur.body = value;
    else if (key == "EFROM") cur.envelopeFrom = value;
    else if (key == "ETO") cur.envelopeTo.push_back(value);
    else if (key == "CTYPE") cur.contentType = value;
    else if (key == "RAW") cur.raw = value;
  }
  return mails;
}

std::string SmtpServer::DownAddress() {
  return "127.0.0.1:" + std::to_string(FreePort());
}

}  // namespace testsupport
