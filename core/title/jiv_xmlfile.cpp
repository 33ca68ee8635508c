#include "core/title/jiv_xmlfile.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>

#include "platform/xml/xml_scanner.h"

namespace {

using platform::xml::XmlPart;
using platform::xml::XmlPartKind;

// White space and control characters separate path segments (outside quotes).
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

// The quoted segment starting at `pos` (on its opening quote); moves `pos`
// past the closing quote, or to the end when there is none (the rest of the
// path is then the segment). A doubled quote inside stands for one quote.
std::string TakeQuotedSegment(std::string_view path, std::size_t& pos) {
  std::string segment;
  ++pos;
  for (;;) {
    const std::size_t quote = path.find('"', pos);
    if (quote == std::string_view::npos) {
      segment.append(path.substr(pos));
      pos = path.size();
      return segment;
    }
    segment.append(path.substr(pos, quote - pos));
    pos = quote + 1;
    if (pos < path.size() && path[pos] == '"') {
      segment.push_back('"');
      ++pos;
      continue;
    }
    return segment;
  }
}

std::vector<std::string> SplitPathSegments(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t pos = 0;
  const auto skipBlanks = [&] {
    while (pos < path.size() && IsBlank(path[pos])) ++pos;
  };
  skipBlanks();
  while (pos < path.size()) {
    if (path[pos] == '"') {
      segments.push_back(TakeQuotedSegment(path, pos));
    } else {
      const std::size_t start = pos;
      while (pos < path.size() && !IsBlank(path[pos]) && path[pos] != '/') ++pos;
      segments.emplace_back(path.substr(start, pos - start));
    }
    skipBlanks();
    if (pos < path.size() && path[pos] == '/') {
      // Only a "/" that ends the path leaves an empty segment after it; one
      // followed by blanks alone does not.
      if (pos + 1 == path.size()) segments.emplace_back();
      ++pos;
      skipBlanks();
    }
  }
  return segments;
}

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct CompileContextDeleter {
  void operator()(pcre2_compile_context* context) const { pcre2_compile_context_free(context); }
};

// "{(.*?)}": the shortest run in braces. "." stops at CR and LF, so a path
// never spans lines; a template that is not valid UTF-8 still renders (its
// invalid bytes simply never lie inside a match).
std::unique_ptr<pcre2_code, CodeDeleter> CompileBracePattern() {
  static constexpr char kPattern[] = "{(.*?)}";
  std::unique_ptr<pcre2_compile_context, CompileContextDeleter> context(pcre2_compile_context_create(nullptr));
  if (!context) throw std::runtime_error("Out of memory compiling the title template pattern");
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_ANYCRLF);
  int error = 0;
  PCRE2_SIZE errorOffset = 0;
  std::unique_ptr<pcre2_code, CodeDeleter> code(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_MATCH_INVALID_UTF,
                    &error, &errorOffset, context.get()));
  if (!code) throw std::runtime_error("The title template pattern does not compile");
  return code;
}

}  // namespace

std::vector<TToken> XmlPathTokens(std::string_view path) {
  std::vector<TToken> tokens;
  for (std::string& segment : SplitPathSegments(path)) {
    const std::size_t open = segment.find('[');
    const std::size_t close = segment.find(']');
    std::string attribute;
    if (open != std::string::npos && close != std::string::npos && open < close) {
      attribute = segment.substr(open + 1, close - open - 1);
      segment.resize(open);
    }
    tokens.push_back({std::move(segment), tNode});
    if (!attribute.empty()) {
      tokens.push_back({std::move(attribute), tAttr});
      break;
    }
  }
  return tokens;
}

std::string MatchXmlTokens(std::string_view xml, const std::vector<TToken>& tokens, int idx) {
  const int count = static_cast<int>(tokens.size());
  if (idx < 0 || idx >= count) {
    throw std::out_of_range("Idx out of bounds [" + std::to_string(idx) + "/" + std::to_string(count) + "]");
  }
  // The token being looked for only ever moves on, and the scanner with it:
  // an element that matched hands over to the next token from the part after
  // it, and nothing goes back to an earlier token.
  std::size_t current = static_cast<std::size_t>(idx);
  std::string result;
  platform::xml::ScanXml(xml, [&](const XmlPart& part) {
    if (part.kind == XmlPartKind::EndTag) return true;
    const TToken& token = tokens[current];
    if (token.T != tNode || token.Name != part.name) return true;
    const bool isLast = current + 1 == tokens.size();
    if (isLast) {
      if (part.kind != XmlPartKind::Text) return true;
      result = part.text;
      return false;
    }
    if (part.kind == XmlPartKind::Text) return true;
    const bool attributeFollows = current + 2 == tokens.size() && tokens[current + 1].T == tAttr;
    if (attributeFollows) {
      result = part.Attribute(tokens[current + 1].Name);
      return false;
    }
    if (part.kind == XmlPartKind::StartTag) ++current;
    return true;
  });
  return result;
}

std::string FindXmlPathValue(std::string_view xml, std::string_view path) {
  return MatchXmlTokens(xml, XmlPathTokens(path), 0);
}

std::string TReplacer::DoReplace(std::string_view match) const {
  const std::string_view path = match.size() >= 2 ? match.substr(1, match.size() - 2) : std::string_view{};
  return FindXmlPathValue(FXml, path);
}

std::string RenderXMLTemplate(std::string_view xml, std::string_view templ) {
  const auto code = CompileBracePattern();
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(pcre2_match_data_create_from_pattern(code.get(), nullptr));
  if (!match) throw std::runtime_error("Out of memory rendering the title template");
  const TReplacer replacer(xml);
  const auto subject = reinterpret_cast<PCRE2_SPTR>(templ.data());
  std::string rendered;
  std::size_t copiedUpTo = 0;
  for (;;) {
    const int found = pcre2_match(code.get(), subject, templ.size(), copiedUpTo, PCRE2_NOTEMPTY, match.get(), nullptr);
    if (found == PCRE2_ERROR_NOMATCH) break;
    if (found < 0) throw std::runtime_error("The title template cannot be matched");
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
    rendered.append(templ.substr(copiedUpTo, ovector[0] - copiedUpTo));
    rendered.append(replacer.DoReplace(templ.substr(ovector[0], ovector[1] - ovector[0])));
    copiedUpTo = ovector[1];
  }
  rendered.append(templ.substr(copiedUpTo));
  return rendered;
}
