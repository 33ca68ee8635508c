#pragma once
// ASCII text helpers for keywords, header names, settings keys and typed
// fields. Letter case is folded for A-Z alone and never by the user's locale:
// under Turkish rules "I" is no capital "i", and a protocol keyword must
// compare the same on every machine. Bytes above 0x7F (UTF-8 sequences, code
// page letters) are left as they are.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform::os {

constexpr char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ToLower(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = ToLower(c);
  return result;
}

constexpr bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

constexpr bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// The blanks Trim removes: the space and every control character below it
// (tab, CR, LF, NUL ...). One set for every caller, so that a line split at
// LF loses its CR, and a field typed, pasted or read from a file loses
// whatever invisible bytes came along at its ends.
constexpr bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

constexpr std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace platform::os
