#include "tests/support/smtpserver.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/wait.h"

namespace testsupport {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

// The SMTP server: it binds a port the system chooses and prints it once it listens, so two
// tests starting servers at the same time can never share one (a port found free and then
// bound by the server could be taken by another test's server in between). Each mail it accepts
// goes to the Maildir and, before the server confirms it, decoded by Python's email package
// (the independent decoder of what the mail component encoded) into decoded/<sequence>: one
// "FIELD <hex of UTF-8>" per line, then "END". Decoding as the mail arrives spares each look at
// the mails a Python start of its own.
constexpr const char* kSmtpServer = R"PY(
import asyncio, email, email.policy, email.utils, os, socket, sys
from aiosmtpd.smtp import SMTP
from aiosmtpd.handlers import Mailbox
class Refuse:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        return '550 5.7.1 Recipient refused'
def decoded(raw):
    lines = []
    def out(k, v):
        lines.append(k + ' ' + str(v).encode('utf-8', 'surrogateescape').hex() + '\n')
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
    lines.append('END\n')
    return ''.join(lines)
class Keep(Mailbox):
    count = 0
    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if quit_after and Keep.count >= quit_after:
            os._exit(0)  # gone in the middle of a conversation, and no longer listening
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return '250 OK'
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if mode == 'refuse-some' and address.startswith('refused'):
            return '550 5.1.1 Recipient refused'
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return '250 OK'
    def handle_message(self, message):
        key = self.mailbox.add(message)
        with open(os.path.join(self.mail_dir, 'new', key), 'rb') as f:
            raw = f.read()
        try:
            text = decoded(raw)
        except Exception as e:  # the mail stays taken; the test sees what could not be read
            text = 'SUBJECT %s\nEND\n' % ('undecodable: %r' % e).encode('utf-8').hex()
        Keep.count += 1
        name = os.path.join(decoded_dir, '%06d' % Keep.count)
        with open(name + '.tmp', 'w') as f:
            f.write(text)
        os.replace(name + '.tmp', name)
mode, maildir, decoded_dir, quit_after = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
os.makedirs(decoded_dir, exist_ok=True)
handler = Refuse() if mode == 'refuse' else Keep(maildir)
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

bool SmtpServer::Launch(Mode mode, int quitAfter) {
  const std::string script = dir_.path() + "/smtpserver.py";
  port_ = 0;
  const char* name = mode == Mode::Accept ? "accept" : mode == Mode::Refuse ? "refuse" : "refuse-some";
  return WriteBytes(script, kSmtpServer) &&
         proc_.Start({kPython, script, name, dir_.path() + "/Maildir", DecodedDir(),
                      std::to_string(quitAfter)},
                     dir_.path(), {}, dir_.path() + "/smtp.out", dir_.path() + "/smtp.err");
}

bool SmtpServer::Ready() {
  if (port_ > 0) return true;
  // The port is printed once the server listens.
  int port = 0;
  WaitUntil(
      [&] {
        std::ifstream f(dir_.path() + "/smtp.out");
        return (f >> port && port > 0) || !proc_.Running();
      },
      std::chrono::seconds(60));
  if (port > 0) {
    port_ = port;
    return true;
  }
  proc_.Stop();
  return false;
}

std::string SmtpServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string SmtpServer::DecodedDir() const { return dir_.path() + "/decoded"; }

std::vector<Mail> SmtpServer::Mails() const {
  // The decoded mails in the order they arrived (the names are sequence numbers of one width;
  // a ".tmp" is one being written, not yet confirmed).
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(DecodedDir(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.find('.') == std::string::npos) names.push_back(e.path().string());
  }
  std::sort(names.begin(), names.end());
  std::string output;
  for (const std::string& name : names) {
    std::ifstream f(name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    output += ss.str();
  }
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
