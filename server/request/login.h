// The login check of the groupware's login stand-in: the user's stored password hash in the
// live user table. The host program hands it to the page engine as its LoginCheck.
#pragma once

#include <string>

#include "platform/pageengine/pageengine.h"

namespace orgshift {

// Reads T_USER.PASSWORD of the user (user id without regard to case; an exact match wins over
// other letter cases) from the data source and verifies the password against it. A user
// without a stored hash cannot log in. On Accepted, userId is the id as stored.
pageengine::LoginResult CheckUserPassword(const std::string& dsn, const std::string& dbUser,
                                          const std::string& dbPassword,
                                          const std::string& userIdIn,
                                          const std::string& password, std::string& userId,
                                          std::string& errText);

}  // namespace orgshift
