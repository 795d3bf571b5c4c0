// Input character checks of the property dialogs, on the text's UTF-16 characters. Each
// answers yes or no and keeps no state.
#pragma once

#include <string>

namespace orgchart {

// None of < > ' and the double quotation mark occurs.
bool CheckTabooStr(const std::string& text);
// Every character is an ASCII letter or digit (the empty text passes).
bool CheckHalfStr(const std::string& text);
// Every character is a full-width or half-width katakana of the reading set, a prolonged
// sound mark, a space or an ideographic space (the empty text passes).
bool CheckKanaStr(const std::string& text);
// Not empty, and the first character may start a reading (no small kana, prolonged or voiced
// mark, or space).
bool CheckFirstKanaStr(const std::string& text);
// Every character is one of the mail-address characters: ASCII letters, digits and
// ! # $ % & ' * + - / = ? ^ _ ` { | } ~ . ( ) [ ] , ; : @ (the empty text passes).
bool CheckFullSizeChar(const std::string& text);

// Length in characters (UTF-16 units), as the dialogs' limits count.
int CharLength(const std::string& text);

}  // namespace orgchart
