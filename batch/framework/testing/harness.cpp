#include "batch/framework/testing/harness.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/text/text.h"

namespace battest {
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

void SetKey(KeyTable& keys, const std::string& key, const std::string& value) {
  for (auto& kv : keys) {
    if (text::EqualsNoCase(kv.first, key)) {
      kv.second = value;
      return;
    }
  }
  keys.emplace_back(key, value);
}

void RemoveKey(KeyTable& keys, const std::string& key) {
  std::erase_if(keys, [&](const auto& kv) { return text::EqualsNoCase(kv.first, key); });
}

bool WriteConfigFile(const std::string& path, const KeyTable& keys) {
  std::string t;
  for (const auto& [k, v] : keys) t += k + "=" + v + "\r\n";
  return WriteBytes(path, text::Utf8ToCp932(t));
}

bool WriteTextFile(const std::string& path, const std::string& content, bool utf8) {
  return WriteBytes(path, utf8 ? content : text::Utf8ToCp932(content));
}

std::string ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::ostringstream os;
  os << f.rdbuf();
  return os.str();
}

std::vector<std::string> ReadTextLines(const std::string& path) {
  return text::SplitLines(text::DecodeFileText(ReadBytes(path)));
}

std::vector<LogLine> ReadLogFile(const std::string& path) {
  std::vector<LogLine> out;
  for (const auto& line : ReadTextLines(path)) {
    LogLine l;
    l.raw = line;
    size_t c1 = line.find(','), c2 = std::string::npos, c3 = std::string::npos;
    if (c1 != std::string::npos) c2 = line.find(',', c1 + 1);
    if (c2 != std::string::npos) c3 = line.find(',', c2 + 1);
    l.program = line.substr(0, c1);
    if (c1 != std::string::npos) l.stamp = line.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
    if (c2 != std::string::npos) l.code = line.substr(c2 + 1, c3 == std::string::npos ? std::string::npos : c3 - c2 - 1);
    if (c3 != std::string::npos) l.message = line.substr(c3 + 1);
    out.push_back(l);
  }
  return out;
}

std::optional<FlagLine> ReadFlagFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto lines = ReadTextLines(path);
  FlagLine f;
  if (lines.empty()) return f;
  f.raw = lines[0];
  const std::vector<std::string> fields = text::Split(lines[0], ",");
  if (fields.size() > 0) f.program = fields[0];
  if (fields.size() > 1) f.date = fields[1];
  if (fields.size() > 2) f.status = fields[2];
  return f;
}

// --- SmtpServer ---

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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline && proc_.Running()) {
    std::ifstream f(out);
    int port = 0;
    if (f >> port && port > 0) {
      port_ = port;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  proc_.Stop();
  return false;
}

std::string SmtpServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<Mail> SmtpServer::Mails() const {
  std::string output;
  testsupport::Run({kPython, "-c", kDecodeMaildir, dir_.path() + "/Maildir"}, "", {}, &output);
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
  return "127.0.0.1:" + std::to_string(testsupport::FreePort());
}

// --- BatchFamily ---

BatchFamily::BatchFamily(std::string family, const testsupport::TestDb& db)
    : family_(std::move(family)), db_(db) {
  ::mkdir(logDir().c_str(), 0755);
  ::mkdir(flagDir().c_str(), 0755);
}

KeyTable BatchFamily::CommonKeys(const std::string& smtp) const {
  return {{"DB_TYPE", "0"},
          {"LOCAL_DB_DSN", db_.dsn},
          {"LOCAL_DB_USER", db_.user.empty() ? "-" : db_.user},
          {"LOCAL_DB_PASSWORD", db_.password.empty() ? "-" : db_.password},
          {"FLAG_FILE_PATH", flagDir()},
          {"FLAG_FILE_NAME", family_ + "_flag.txt"},
          {"LOG_FILE_PATH", logDir()},
          {"LOG_FILE_HEADNAME", family_ + "_"},
          {"SENDMAIL_SERVICE", "1"},
          {"SV_NAME", smtp},
          {"DOMAIN_NAME", "example.jp"},
          {"MAIL_FROM", "batch"},
          {"COMMIT_TIMING_COUNT", "2"}};
}

std::string BatchFamily::iniPath() const { return dir() + "/" + family_ + "_conf.ini"; }

void BatchFamily::WriteConfig(const KeyTable& keys) const {
  ASSERT_TRUE(WriteConfigFile(iniPath(), keys)) << iniPath();
}

BatchFamily::RunResult BatchFamily::Run(const std::string& program,
                                        const std::string& fakeTime) const {
  std::vector<std::string> argv;
  std::vector<std::string> env = db_.Environment();
  if (!fakeTime.empty()) {
    argv = {"/usr/bin/faketime", "-f", fakeTime};
    // Only the calendar clock is fixed; timeouts keep their real clock, and files keep the
    // change times a test gave them.
    env.push_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
    env.push_back("NO_FAKE_STAT=1");
  }
  argv.push_back(testsupport::BinDir() + "/" + program);
  RunResult r;
  r.exitCode = testsupport::Run(argv, dir(), env, &r.output);
  return r;
}

std::string BatchFamily::logPath(const std::string& ymd) const {
  return logDir() + "/" + family_ + "_" + ymd + ".log";
}
std::vector<LogLine> BatchFamily::Log(const std::string& ymd) const {
  return ReadLogFile(logPath(ymd));
}
std::string BatchFamily::fallbackLogPath() const { return dir() + "/DefultLog.log"; }
std::vector<LogLine> BatchFamily::FallbackLog() const { return ReadLogFile(fallbackLogPath()); }
std::string BatchFamily::flagPath() const { return flagDir() + "/" + family_ + "_flag.txt"; }
std::optional<FlagLine> BatchFamily::Flag() const { return ReadFlagFile(flagPath()); }
void BatchFamily::WriteFlag(const std::string& line) const {
  ASSERT_TRUE(WriteTextFile(flagPath(), line + "\r\n"));
}

std::vector<std::string> BatchFamily::Messages(const std::string& ymd,
                                               const std::string& code) const {
  std::vector<std::string> out;
  for (const auto& l : Log(ymd))
    if (l.code == code) out.push_back(l.program + ":" + l.message);
  return out;
}

std::string BatchFamily::FlagText() const {
  auto f = Flag();
  return f ? f->program + "," + f->date + "," + f->status : "(none)";
}

void AddAdmin(odbc::Connection& conn, const std::string& userId, const std::string& stYmd,
              const std::string& edYmd) {
  testsupport::Exec(conn,
                    "INSERT INTO T_SECMEMBER (SEC_CD, USER_ID, ST_YMD, ED_YMD) VALUES (?, ?, ?, ?)",
                    {"ADMN", userId, stYmd, edYmd});
}

std::string YmdOf(const std::string& fakeTime) {
  return fakeTime.substr(0, 4) + fakeTime.substr(5, 2) + fakeTime.substr(8, 2);
}

std::string SlashDateOf(const std::string& fakeTime) {
  return fakeTime.substr(0, 4) + "/" + fakeTime.substr(5, 2) + "/" + fakeTime.substr(8, 2);
}

std::string ShiftYmd(const std::string& ymd, int days) {
  std::string out;
  text::AddDaysYmd(ymd, days, out);
  return out;
}

}  // namespace battest
