#include "platform/xml/xml_scanner.h"

#include <pugixml.hpp>

#include <algorithm>
#include <optional>

// pugixml reads the whole document into a tree and keeps what it built
// before a fault, so the parts are the tree walked in document order. Two
// things a tree does not keep are taken from the text itself, through the
// offset pugixml records for every node: whether a childless element was
// written "<a/>" (an empty-element tag) or "<a></a>", and, in a broken
// document, which elements on the last open path were closed before the
// fault (their end tags are delivered, the others' not) and whether the last
// node was complete (a start tag cut off inside its attributes is not).

namespace platform::xml {

std::string XmlPart::Attribute(std::string_view attribute) const {
  for (const auto& [name, value] : attributes) {
    if (name == attribute) return value;
  }
  return {};
}

namespace {

constexpr bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string NormaliseSpace(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  bool pending_space = false;
  for (const char c : text) {
    if (IsXmlSpace(c)) {
      pending_space = !result.empty();
    } else {
      if (pending_space) result += ' ';
      pending_space = false;
      result += c;
    }
  }
  return result;
}

// The position of the ">" that ends the tag whose name starts at `name_at`,
// stepping over quoted attribute values; nothing when the text ends first.
std::optional<std::size_t> TagEnd(std::string_view source, std::size_t name_at) {
  char quote = 0;
  for (std::size_t i = name_at; i < source.size(); ++i) {
    const char c = source[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> SourceOffset(const pugi::xml_node& node) {
  const std::ptrdiff_t offset = node.offset_debug();
  if (offset < 0) return std::nullopt;
  return static_cast<std::size_t>(offset);
}

// How many complete end tags follow `from`, before `limit`, with only white
// space, comments and processing instructions between them.
std::size_t CountEndTags(std::string_view source, std::size_t from, std::size_t limit) {
  std::size_t count = 0;
  std::size_t pos = from;
  const auto skip_to = [&](std::string_view close, std::size_t search_from) {
    const std::size_t found = source.find(close, search_from);
    if (found == std::string_view::npos || found + close.size() > limit) return false;
    pos = found + close.size();
    return true;
  };
  while (true) {
    while (pos < limit && IsXmlSpace(source[pos])) ++pos;
    if (pos >= limit) break;
    const std::string_view rest = source.substr(pos);
    if (rest.starts_with("<!--")) {
      if (!skip_to("-->", pos + 4)) break;
    } else if (rest.starts_with("<?")) {
      if (!skip_to("?>", pos + 2)) break;
    } else if (rest.starts_with("</")) {
      if (!skip_to(">", pos + 2)) break;
      ++count;
    } else {
      break;
    }
  }
  return count;
}

// Where a broken document's tree goes beyond what its text delivered.
struct Break {
  // The last node when the fault lies inside it; it is not delivered.
  pugi::xml_node incomplete;
  // The elements whose end tag never came.
  std::vector<pugi::xml_node> unclosed;
};

// Only the last node in document order and the elements above it can be cut
// off: pugixml adds every node under the element still open.
Break FindBreak(const pugi::xml_document& document, std::string_view source, std::size_t limit) {
  Break result;
  std::vector<pugi::xml_node> path;  // the open elements, outermost first
  pugi::xml_node last;
  for (pugi::xml_node node = document.last_child(); node; node = node.last_child()) {
    last = node;
    if (node.type() == pugi::node_element) path.push_back(node);
  }
  if (!last) return result;
  const std::optional<std::size_t> at = SourceOffset(last);
  if (!at) {
    result.unclosed = path;
    return result;
  }
  std::size_t after = 0;  // where the last node's text ends
  if (last.type() == pugi::node_element) {
    const std::optional<std::size_t> end = TagEnd(source, *at);
    if (!end || *end >= limit) {
      result.incomplete = last;
      path.pop_back();
      result.unclosed = path;
      return result;
    }
    if (source[*end - 1] == '/') path.pop_back();  // "<a/>" closes itself
    after = *end + 1;
  } else if (last.type() == pugi::node_cdata) {
    const std::size_t end = source.find("]]>", *at);
    if (end == std::string_view::npos || end + 3 > limit) {
      result.incomplete = last;
      result.unclosed = path;
      return result;
    }
    after = end + 3;
  } else {
    after = std::min(source.find('<', *at), source.size());
  }
  const std::size_t closed = std::min(CountEndTags(source, after, limit), path.size());
  result.unclosed.assign(path.begin(), path.end() - static_cast<std::ptrdiff_t>(closed));
  return result;
}

class PartWalker {
 public:
  PartWalker(std::string_view source, const Break& broken,
             const std::function<bool(const XmlPart& part)>& visit)
      : source_(source), break_(broken), visit_(visit) {}

  // False once the visitor asked to stop.
  bool Walk(const pugi::xml_node& parent) {
    for (const pugi::xml_node& node : parent.children()) {
      if (node == break_.incomplete) return true;
      bool go_on = true;
      switch (node.type()) {
        case pugi::node_element:
          go_on = WalkElement(node);
          break;
        case pugi::node_pcdata:
        case pugi::node_cdata:
          go_on = DeliverText(node.value());
          break;
        default:
          break;
      }
      if (!go_on) return false;
    }
    return true;
  }

 private:
  bool WalkElement(const pugi::xml_node& element) {
    XmlPart tag;
    tag.name = element.name();
    for (const pugi::xml_attribute& attribute : element.attributes()) {
      tag.attributes.emplace_back(attribute.name(), attribute.value());
    }
    tag.kind = !element.first_child() && WrittenEmpty(element) ? XmlPartKind::EmptyTag : XmlPartKind::StartTag;
    if (!Deliver(tag)) return false;
    if (tag.kind == XmlPartKind::EmptyTag) return true;
    if (!Walk(element)) return false;
    if (std::find(break_.unclosed.begin(), break_.unclosed.end(), element) != break_.unclosed.end()) return true;
    XmlPart end;
    end.kind = XmlPartKind::EndTag;
    end.name = std::move(tag.name);
    return Deliver(end);
  }

  bool WrittenEmpty(const pugi::xml_node& element) const {
    const std::optional<std::size_t> at = SourceOffset(element);
    if (!at) return false;
    const std::optional<std::size_t> end = TagEnd(source_, *at);
    return end && source_[*end - 1] == '/';
  }

  bool DeliverText(std::string_view raw) {
    XmlPart text;
    text.kind = XmlPartKind::Text;
    text.text = NormaliseSpace(raw);
    if (text.text.empty()) return true;
    text.name = last_tag_;
    return visit_(text);
  }

  bool Deliver(const XmlPart& tag) {
    last_tag_ = tag.name;
    return visit_(tag);
  }

  std::string_view source_;
  const Break& break_;
  const std::function<bool(const XmlPart& part)>& visit_;
  std::string last_tag_;
};

}  // namespace

void ScanXml(std::string_view document, const std::function<bool(const XmlPart& part)>& visit) {
  pugi::xml_document tree;
  // UTF-8 as given: no conversion, so the offsets pugixml records are
  // offsets into `document`.
  const pugi::xml_parse_result parsed =
      tree.load_buffer(document.data(), document.size(), pugi::parse_default, pugi::encoding_utf8);
  Break broken;
  if (!parsed) {
    auto limit = static_cast<std::size_t>(std::max<std::ptrdiff_t>(parsed.offset, 0));
    // An element left open at the end is reported at the last character,
    // which was read in full.
    if (parsed.status == pugi::status_end_element_mismatch && limit + 1 == document.size()) limit = document.size();
    broken = FindBreak(tree, document, limit);
  }
  PartWalker(document, broken, visit).Walk(tree);
}

}  // namespace platform::xml
