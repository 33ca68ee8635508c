#pragma once
// Locales that tests put in force to show that numbers and letter case in
// files, protocols and command lines do not follow the user's locale.
#include <locale>
#include <string>

namespace brenvoy::test {

// Makes the locale `name` (a "ll_CC.UTF-8" name) current for `category`,
// building it into a private folder (found through LOCPATH) when the machine
// has none; false when neither works.
bool UseLocale(int category, const std::string& name);

// A C library locale for one category, restored at the end of the scope.
class ScopedLocale {
 public:
  ScopedLocale(int category, const std::string& name);
  ~ScopedLocale();
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;
  bool Active() const { return active_; }

 private:
  int category_;
  std::string old_ = "C";
  bool active_ = false;
};

// A locale whose decimal separator is a comma, both for the C library
// (LC_NUMERIC, German) and for C++ streams (std::locale::global). The C++ part
// is always in force; Active() says whether the C library part is too.
class CommaLocale {
 public:
  CommaLocale();
  ~CommaLocale();
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;
  bool Active() const { return numeric_.Active(); }

 private:
  std::locale oldGlobal_;
  ScopedLocale numeric_;
};

}  // namespace brenvoy::test
