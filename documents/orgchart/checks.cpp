/*
 * Answers the dialogs' input checks by turning the UTF-8 text into UTF-16 and testing it unit by
 * unit against a character predicate.
 */
#include "documents/orgchart/checks.h"

#include <QString>

namespace orgchart {

namespace {

// A character beyond the basic plane arrives as two surrogates, and none of the predicates accepts
// those.
bool AllIn(const std::string& text, bool (*in)(char16_t)) {
  for (QChar c : QString::fromStdString(text)) {
    if (!in(c.unicode())) return false;
  }
  return true;
}

bool IsAlnum(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}

bool IsKana(char16_t c) {
  // The range runs from small ァ to small ヶ; ヰ and ヱ are cut out of it.
  if (c >= 0x30A1 && c <= 0x30F6) return c != 0x30F0 && c != 0x30F1;
  return c == 0x30FC || c == 0x3000 || (c >= 0xFF66 && c <= 0xFF9F) || c == 0x20;
}

bool IsMailChar(char16_t c) {
  if (IsAlnum(c)) return true;
  static const std::u16string kSymbols = u"!#$%&'*+-/=?^_`{|}~.()[],;:@";
  return kSymbols.find(c) != std::u16string::npos;
}

}  // namespace

bool CheckTabooStr(const std::string& text) {
  // A byte search suffices: these ASCII bytes cannot occur inside a multibyte UTF-8 sequence.
  return text.find_first_of("<>'\"") == std::string::npos;
}

bool CheckHalfStr(const std::string& text) { return AllIn(text, IsAlnum); }
bool CheckKanaStr(const std::string& text) { return AllIn(text, IsKana); }
bool CheckFullSizeChar(const std::string& text) { return AllIn(text, IsMailChar); }

bool CheckFirstKanaStr(const std::string& text) {
  const QString s = QString::fromStdString(text);
  if (s.isEmpty()) return false;
  static const std::u16string kNotFirst =
      u"ァィゥェォヵヶャュョッヮー　ｧｨｩｪｫｬｭｮｯﾞﾟｰ ";
  return kNotFirst.find(s.at(0).unicode()) == std::u16string::npos;
}

int CharLength(const std::string& text) {
  return static_cast<int>(QString::fromStdString(text).size());
}

}  // namespace orgchart
