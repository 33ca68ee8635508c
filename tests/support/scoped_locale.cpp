/*
 * Switches the C and C++ locales for a scope; CommaLocale pairs a ScopedLocale with a global
 * std::locale of its own.
 */
#include "tests/support/scoped_locale.h"

#include <clocale>
#include <cstdlib>

#include "tests/support/temp_env.h"

namespace brenvoy::test {
namespace {

struct CommaPunct : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
};

}  // namespace

bool UseLocale(int category, const std::string& name) {
  if (std::setlocale(category, name.c_str()) != nullptr) return true;
  const auto dir = MakeTempDir("locale");
  // "de_DE.UTF-8" is built from the source definition "de_DE".
  const std::string command = "localedef -i " + name.substr(0, name.find('.')) + " -f UTF-8 '" +
                              (dir / name).string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return false;
  setenv("LOCPATH", dir.c_str(), 1);
  return std::setlocale(category, name.c_str()) != nullptr;
}

ScopedLocale::ScopedLocale(int category, const std::string& name) : category_(category) {
  // A null name only queries; the text is copied because later setlocale calls may overwrite it.
  if (const char* old = std::setlocale(category, nullptr)) old_ = old;
  active_ = UseLocale(category, name);
}

ScopedLocale::~ScopedLocale() { std::setlocale(category_, old_.c_str()); }

CommaLocale::CommaLocale() : oldGlobal_(std::locale()), numeric_(LC_NUMERIC, "de_DE.UTF-8") {
  // The locale owns the facet and deletes it with its last copy.
  std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
}

CommaLocale::~CommaLocale() { std::locale::global(oldGlobal_); }

}  // namespace brenvoy::test
