/*
 * Loads an INI file of at most 1 MiB whole, turns it into UTF-8 where needed, and splits it in one
 * pass into section names and entries that point to them by index. Lookups then scan those lists
 * in file order and compare section names rather than indexes, so a section whose header appears
 * twice is read as one.
 */
#include "platform/forms/ini_file.h"

#include <fstream>
#include <sstream>

#include "platform/os/ascii.h"
#include "platform/os/text_codec.h"

namespace platform::forms {
namespace {

using platform::os::EqualsNoCase;
using platform::os::IsValidUtf8;
using platform::os::Trim;
using platform::os::Windows1252ToUtf8;

// INI files are tiny; a larger file is not one.
constexpr std::streamsize kMaxIniSize = 1024 * 1024;

}  // namespace

std::optional<IniFile> IniFile::Load(const std::string& fileName, Quotes quotes) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in) return std::nullopt;
  // The spare byte tells a full file from an oversized one: 1048576 bytes pass, 1048577 are
  // refused. Reaching the end early sets only the eof and fail bits, so a short file passes the
  // bad() test.
  std::string data(static_cast<std::size_t>(kMaxIniSize) + 1, '\0');
  in.read(data.data(), kMaxIniSize + 1);
  if (in.bad() || in.gcount() > kMaxIniSize) return std::nullopt;
  data.resize(static_cast<std::size_t>(in.gcount()));
  return Parse(data, quotes);
}

IniFile IniFile::Parse(std::string_view text, Quotes quotes) {
  std::string converted;
  if (text.starts_with("\xEF\xBB\xBF")) {
    text.remove_prefix(3);
  } else if (!IsValidUtf8(text)) {
    // The text becomes a view into converted, which must therefore live until parsing ends. If the
    // conversion fails, the bytes are parsed as they came.
    if (auto utf8 = Windows1252ToUtf8(text)) {
      converted = std::move(*utf8);
      text = converted;
    }
  }
  IniFile ini;
  std::size_t section = kNoSection;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      std::size_t close = line.find(']');
      // Without a closing bracket the rest of the line is the name, so "[Main" and "[Main] x" both
      // give "Main".
      ini.sections_.emplace_back(Trim(line.substr(1, close == std::string_view::npos ? line.npos : close - 1)));
      section = ini.sections_.size() - 1;
      continue;
    }
    // Only the first equals sign splits: "a=b=c" gives key "a" and value "b=c".
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view value = Trim(line.substr(equals + 1));
    // The size test keeps a lone quote character from counting as its own pair. Trimming came
    // earlier, so spaces inside the quotes survive.
    if (quotes == Quotes::Strip && value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    ini.entries_.push_back({section, std::string(Trim(line.substr(0, equals))), std::string(value)});
  }
  return ini;
}

bool IniFile::HasSection(std::string_view section) const {
  for (const std::string& name : sections_)
    if (EqualsNoCase(name, section)) return true;
  return false;
}

// The first occurrence of a key in a section wins, as with the Windows profile functions.
std::optional<std::string> IniFile::Value(std::string_view section, std::string_view key) const {
  for (const Entry& entry : entries_)
    if (EqualsNoCase(entry.key, key) && EqualsNoCase(SectionOf(entry), section)) return entry.value;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> IniFile::SectionEntries(std::string_view section) const {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const Entry& entry : entries_)
    if (EqualsNoCase(SectionOf(entry), section)) entries.emplace_back(entry.key, entry.value);
  return entries;
}

// Entries before the first header belong to the empty section name. The view points into sections_
// and lasts only as long as that list is unchanged.
std::string_view IniFile::SectionOf(const Entry& entry) const {
  return entry.section == kNoSection ? std::string_view() : std::string_view(sections_[entry.section]);
}

}  // namespace platform::forms
