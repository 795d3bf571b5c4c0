/*
 * Forwards calls under a second set of names to the Bat_ procedures and hands their results back
 * unchanged. Only the administrators' list and the error-log mail add steps here.
 */
#include "batch/framework/maint.h"

#include "batch/framework/db.h"
#include "batch/framework/errmail.h"
#include "batch/framework/errors.h"
#include "batch/framework/flag.h"

namespace bat {

std::int16_t Maint_funConnect() { return Bat_funConnect(); }

std::int16_t Maint_funDisconnect() { return Bat_funDisconnect(); }

std::int16_t Maint_funPutResultFlag(std::int16_t status) { return Bat_funPutResultFlag(status); }

std::int16_t Maint_funGetAdminAddress() { return Bat_funGetAdminAddress(); }

std::int16_t Maint_funGetAdminList() {
  if (Maint_funConnect() != kOk) return kFailed;
  // The result is kept in a variable because the connection must still be closed before returning.
  // The result of the disconnect is dropped, so only the connection and the list decide the
  // outcome.
  std::int16_t listed = Maint_funGetAdminAddress();
  Maint_funDisconnect();
  return listed;
}

std::int16_t Maint_funMakeErrMailBody(std::string& body) { return Bat_funMakeErrMailBody(body); }

std::int16_t Maint_funSendErrLogMail(const std::string& subject) {
  if (gstrMailTo.empty()) return kFailed;
  return Bat_funSendErrLogMail(subject, MailHandOver::Once);
}

}  // namespace bat
