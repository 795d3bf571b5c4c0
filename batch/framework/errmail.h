// The administrators' recipient list and the error-log mail: today's code-"9" lines of the
// family's daily log, mailed in blind copy to the members of section "ADMN" valid today.
#pragma once

#include <cstdint>
#include <string>

namespace bat {

// Filled by Bat_funGetAdminAddress: "bcc", tab, addresses separated by tabs.
extern std::string gstrMailTo;

// The one rule for every address a batch mails to: a user id is a plain local part (letters,
// digits, "." and !#$%&'*+-/=?^_`{|}~ of ASCII, nothing else: no "@", no blank, no control
// character such as the tab that separates recipients), joined to the domain by
// Bat_strMailAddress; the whole must be a safe address (mail::IsSafeAddress). "" for an id
// that is not plain, whatever the domain.
std::string Bat_strPlainMailAddress(const std::string& userId, const std::string& domain);

// Bat_strPlainMailAddress with DOMAIN_NAME. "" for an id that is blank after trimming, and ""
// with a logged line (code "9") for an id that the rule refuses, which never reaches the mail
// server.
std::string Bat_strUserMailAddress(const std::string& userId);

// Fills gstrMailTo with "bcc", a tab and the administrators' addresses separated by tabs
// (USER_ID at DOMAIN_NAME, Bat_strMailAddress), in USER_ID order, read with gobjConnection.
// An address that could inject SMTP commands or headers is left out and logged. Logs
// "ＤＢからデータの取得に失敗しました。" when the query fails and "送信先のアドレスを取得できません。"
// when no address remains; -1 then. A failed fetch logs its error text.
// With logQueryErrors (the statistics chain reads the list through its query helpers, which
// log every failure themselves) a failed query logs its error text first, and a failed fetch
// is followed by "ＤＢからデータの取得に失敗しました。" as well.
std::int16_t Bat_funGetAdminAddress(bool logQueryErrors = false);

// The mail body: header line, 71 "-", then every qualifying line of today's daily log (code
// "9", dated the run date) cut into pieces of at most 80 characters, each ending in CRLF.
// body is "" when no line qualifies. A log that cannot be read is logged and gives -1.
std::int16_t Bat_funMakeErrMailBody(std::string& body);

// How the error-log mail is handed to the mail component.
enum class MailHandOver {
  Once,               // Bat_funSendMailOnce (every mailer but qelta07)
  PerCommaElement,    // Bat_funSendMail (qelta07)
};

// Builds the body and, when it is not empty, sends it through SV_NAME from gstrMailFrom to
// gstrMailTo with the given subject. A failed send logs the component's answer and
// "メール送信ができません。"; -1 then. 0 when sent or when there was nothing to send.
std::int16_t Bat_funSendErrLogMail(const std::string& subject,
                                   MailHandOver how = MailHandOver::Once);

// One call of the mail component (platform/mail SendMail); 0 when it answered "", else -1 with
// its answer in errText. Does not log.
std::int16_t Bat_funSendMailOnce(const std::string& server, const std::string& recipients,
                                 const std::string& sender, const std::string& subject,
                                 const std::string& body, const std::string& attachments,
                                 std::string& errText);
// The same, once per ","-separated element of recipients, stopping at the first error answer.
std::int16_t Bat_funSendMail(const std::string& server, const std::string& recipients,
                             const std::string& sender, const std::string& subject,
                             const std::string& body, const std::string& attachments,
                             std::string& errText);

}  // namespace bat
