#pragma once
// The XML title template: every path in braces in a template is replaced by
// the value found at that path in an XML text ("{now/song/title} by
// {now/song[artist]}"). Paths are loose and the search only moves forward
// through the document, so a title file that changes shape a little still
// gives a title; the rules are those of XmlPathTokens and MatchXmlTokens.
//
// Every function here works on its arguments alone: renderings on different
// threads never share anything.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum TTokenType : std::uint8_t {
  tNode,  // an element name
  tAttr,  // an attribute name (only ever the last token)
};

struct TToken {
  std::string Name;
  TTokenType T = tNode;

  friend bool operator==(const TToken&, const TToken&) = default;
};

// Splits a template path into tokens. Segments are separated by "/" and also
// by white space and control characters outside double quotes (those are
// dropped); a segment in double quotes is taken whole without them (a doubled
// quote inside is one quote); a "/" at the very start gives an empty first
// segment and one at the very end an empty last segment. A segment holding
// "[" and "]" with the first "[" before the first "]" names an attribute
// between them: the segment is cut at "[" and, when the name is not empty, a
// tAttr token follows its tNode and the remaining segments are ignored.
std::vector<TToken> XmlPathTokens(std::string_view path);

// The value at `tokens` from token `idx` on, searching `xml` from its start.
// Only start tags, empty-element tags and text parts whose name equals the
// token's exactly are looked at. The last token is matched by the first text
// part carrying its name (the text after that tag); a last tAttr by the
// first start or empty-element tag of the token before it (the attribute's
// value, empty when the tag lacks it); any other token by the first start
// tag of its name, after which the next token is looked for in everything
// that follows - also beyond that element's end. Empty when the document (or
// its well-formed beginning) ends first. Throws std::out_of_range
// "Idx out of bounds [idx/count]" when `idx` is not a token index: an empty
// path makes the whole rendering fail.
std::string MatchXmlTokens(std::string_view xml, const std::vector<TToken>& tokens, int idx);

// The value at `path` in `xml` (empty when none); throws as MatchXmlTokens.
std::string FindXmlPathValue(std::string_view xml, std::string_view path);

// The evaluator of one rendering: holds the XML text being rendered.
class TReplacer {
 public:
  explicit TReplacer(std::string_view xml) : FXml(xml) {}
  // `match` is the whole match, braces included; its value is that of the
  // path between the braces.
  std::string DoReplace(std::string_view match) const;

 private:
  std::string_view FXml;
};

// Replaces every "{path}" of `templ` (a path never spans a line break; an
// opening brace without a closing one on its line stays as it is) by
// FindXmlPathValue of `xml` and the path; text outside braces is copied
// unchanged. Throws as MatchXmlTokens for "{}" and std::runtime_error when
// the pattern engine fails.
std::string RenderXMLTemplate(std::string_view xml, std::string_view templ);
