// The log-maintenance programs' variants of the logged framework procedures (pirnex00 and the
// wendra programs). They behave exactly like their Bat_ twins; each such program fixes its own
// name in gstrProgramName through Bat_Main, so every line they write carries that name.
#pragma once

#include <cstdint>
#include <string>

namespace bat {

// Bat_funConnect / Bat_funDisconnect.
std::int16_t Maint_funConnect();
std::int16_t Maint_funDisconnect();

// Bat_funPutResultFlag.
std::int16_t Maint_funPutResultFlag(std::int16_t status);

// Bat_funGetAdminAddress on the open gobjConnection.
std::int16_t Maint_funGetAdminAddress();
// Connects, reads the administrators' list, disconnects (also after a failed list); 0 only
// when the connection and the list both succeeded.
std::int16_t Maint_funGetAdminList();

// Bat_funMakeErrMailBody.
std::int16_t Maint_funMakeErrMailBody(std::string& body);
// Bat_funSendErrLogMail, handed to the component once. Without a recipient list (the
// administrators were never read, or could not be) nothing is sent and -1 is returned: a mail
// with no recipient can only fail at the server.
std::int16_t Maint_funSendErrLogMail(const std::string& subject);

}  // namespace bat
