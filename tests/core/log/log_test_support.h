#pragma once
// Helpers shared by the log tests.
#include <chrono>
#include <ctime>
#include <iomanip>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace brenvoy::test {

inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The lines of a log file without its byte-order mark; every line must end
// in CR LF (a missing one shows up as a last line without "\r").
inline std::vector<std::string> SplitCrLf(std::string text) {
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  if (start < text.size()) lines.push_back(text.substr(start) + "<no CR LF>");
  return lines;
}

// Seconds between a "yyyy-mm-dd hh:nn:ss" local time and now.
inline double SecondsFromNow(const std::string& stamp) {
  std::tm t{};
  std::istringstream in(stamp);
  in >> std::get_time(&t, "%Y-%m-%d %H:%M:%S");
  if (in.fail()) return 1e9;
  t.tm_isdst = -1;
  return std::difftime(std::time(nullptr), std::mktime(&t));
}

}  // namespace brenvoy::test
