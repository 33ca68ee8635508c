#pragma once
// An XML text as the sequence of its parts in document order, the way the
// title template, the statistics pages and other small readers walk it: start
// tags, empty-element tags, end tags and text parts. A document that is not
// well-formed yields the parts before the fault. Character and entity
// references are resolved; a text part's white space is normalised (runs of
// blanks become one space, leading and trailing blanks go) and a part that
// is only white space is not delivered. Each text part carries the name of
// the tag met just before it (start, empty-element or end tag).
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::xml {

enum class XmlPartKind { StartTag, EmptyTag, EndTag, Text };

struct XmlPart {
  XmlPartKind kind = XmlPartKind::Text;
  // The tag's name; for a text part, the name of the tag just before it.
  std::string name;
  // Tags only: the attributes in document order, values resolved.
  std::vector<std::pair<std::string, std::string>> attributes;
  // Text parts only: the text.
  std::string text;

  // The value of attribute `attribute` (name compared exactly), "" when absent.
  std::string Attribute(std::string_view attribute) const;
};

// Calls `visit` for every part in order until it returns false or the
// document (or its well-formed beginning) ends.
void ScanXml(std::string_view document, const std::function<bool(const XmlPart& part)>& visit);

}  // namespace platform::xml
