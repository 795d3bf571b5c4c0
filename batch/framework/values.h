// How the batch programs read a number out of a setting or file text.
#pragma once

#include <string_view>

namespace bat {

// The leading numeric part of a text (leading blanks, sign, digits, optional fraction), 0 when
// there is none: "12abc" -> 12, " -3" -> -3, "abc" -> 0, "1.6" -> 1.6.
double Bat_Val(std::string_view text);

}  // namespace bat
