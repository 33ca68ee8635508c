#pragma once
// A reader of small INI files ("uid.ini", "setup.ini", preset files):
// "[Section]" lines, "Key=Value" lines, comments starting with ";" or "#".
// Section and key names are compared without regard to case; values are
// trimmed and (unless the reader keeps quotes) lose one pair of surrounding
// quotes. UTF-8 (with or without a
// byte-order mark) is taken as it is; other bytes are read as Windows-1252.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::forms {

class IniFile {
 public:
  // Readers that give values on to a quoting scheme of their own (language
  // files) keep the quotes as written.
  enum class Quotes { Strip, Keep };

  // nullopt when the file cannot be read.
  static std::optional<IniFile> Load(const std::string& fileName, Quotes quotes = Quotes::Strip);
  static IniFile Parse(std::string_view text, Quotes quotes = Quotes::Strip);

  bool HasSection(std::string_view section) const;
  std::optional<std::string> Value(std::string_view section, std::string_view key) const;
  std::string ReadString(std::string_view section, std::string_view key,
                         const std::string& fallback) const {
    return Value(section, key).value_or(fallback);
  }
  // Every key=value line of the section, in file order (a repeated key
  // repeated too).
  std::vector<std::pair<std::string, std::string>> SectionEntries(std::string_view section) const;

 private:
  // An entry names its section by index: a file of many keys under one long
  // section name must not cost that name once per key.
  static constexpr std::size_t kNoSection = static_cast<std::size_t>(-1);
  struct Entry {
    std::size_t section;  // into sections_, kNoSection before the first header
    std::string key;
    std::string value;
  };
  std::string_view SectionOf(const Entry& entry) const;

  std::vector<std::string> sections_;
  std::vector<Entry> entries_;
};

}  // namespace platform::forms
