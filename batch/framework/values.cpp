/*
 * Reads the characters by hand from left to right and stops at the first that does not fit, so an
 * exponent is ignored: "1e3" gives 1.
 */
#include "batch/framework/values.h"

namespace bat {

double Bat_Val(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  double v = 0;
  bool any = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    v = v * 10 + (text[i++] - '0');
    any = true;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    double scale = 0.1;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      v += (text[i++] - '0') * scale;
      scale /= 10;
      any = true;
    }
  }
  // Without a digit on either side of the point, "-" and "-." give plain 0.
  if (!any) return 0;
  return neg ? -v : v;
}

}  // namespace bat
