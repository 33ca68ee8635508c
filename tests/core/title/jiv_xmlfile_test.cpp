// The XML title template: the documented examples and the edge cases of the
// loose paths and the forward-only search, as one table.
#include "core/title/jiv_xmlfile.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The documented example: a root "now" holding "song" (artist "A B") and,
// inside it, "title" with the text "Hello".
constexpr const char* kNowPlaying = R"(<?xml version="1.0" encoding="UTF-8"?>
<now>
  <song artist="A B">
    <title>Hello</title>
  </song>
</now>
)";

// One row of the table: a document, a template and the expected outcome. An empty string in
// rendered is a successful result, as for a missing element, and must not be confused with
// nullopt.
struct TemplateCase {
  const char* name;
  std::string xml;
  std::string templ;
  // nullopt: the rendering fails (the reader's title becomes empty).
  std::optional<std::string> rendered;
};

std::vector<TemplateCase> TemplateCases() {
  const std::string now = kNowPlaying;
  // How the search moves, taking {a/b} in <r><a/><b>no</b><a><b>yes</b></a></r>: the empty-element
  // a doesn't move the search on to b, so the first b is passed over; the second a does, and the
  // next b gives "yes". With <b>early</b><a></a> the b lies behind the a and is never found.
  // Nesting isn't checked either, so {song/title} also finds a title that follows </song>.
  return {
      // The documented examples.
      {"element path", now, "{now/song/title}", "Hello"},
      {"attribute", now, "{now/song[artist]}", "A B"},
      {"last name alone", now, "{title}", "Hello"},
      {"missing element is empty in its place", now, "[{now/album}]", "[]"},
      {"two paths and text", now, "{now/song/title} by {now/song[artist]}", "Hello by A B"},
      {"empty braces fail the whole rendering", now, "{now/song/title} {}", std::nullopt},
      {"only blanks in braces fail too", now, "{ }", std::nullopt},
      // Loose path rules.
      {"leading slash gives an empty first segment", now, "{/now/song/title}", ""},
      {"trailing slash gives an empty last segment", now, "{now/song/title/}", ""},
      {"blanks around slashes are dropped", now, "{ now / song /\ttitle }", "Hello"},
      {"a blank splits a segment", "<now><my><tag>X</tag></my></now>", "{now/my tag}", "X"},
      {"quoted segments are taken whole", now, R"({"now"/"song"/"title"})", "Hello"},
      {"a quoted slash is part of the name", now, R"({"now/song"/title})", ""},
      {"attribute ends the path", now, "{now/song[artist]/title}", "A B"},
      {"empty attribute name is no attribute", now, "{now/song[]/title}", "Hello"},
      {"missing attribute is empty", now, "[{now/song[genre]}]", "[]"},
      {"bracket order reversed is no attribute", now, "[{now/song]x[artist]}]", "[]"},
      {"attribute of an empty-element tag", "<now><cover src=\"c.jpg\"/></now>", "{now/cover[src]}", "c.jpg"},
      {"letter case counts", now, "{NOW/song/title}", ""},
      // Forward-only matching without nesting checks.
      {"next name found beyond the element's end", "<r><song></song><title>T</title></r>", "{song/title}", "T"},
      {"first element of the first name may lie anywhere", "<r><x><y><song>S</song></y></x></r>", "{song}", "S"},
      {"text after an end tag carries that tag's name", "<r><song><t>in</t></song>after</r>", "{r/song}", "after"},
      {"the first match wins", "<r><t>one</t><t>two</t></r>", "{t}", "one"},
      {"an empty-element tag does not hand over", "<r><a/><b>no</b><a><b>yes</b></a></r>", "{a/b}", "yes"},
      {"search does not go back", "<r><b>early</b><a></a></r>", "{a/b}", ""},
      // Entities, character references and white space.
      {"entities and character references", "<t a=\"&lt;x&gt;\">Tom &amp; Jerry &#233;&#x263A;</t>",
       "{t} {t[a]}", "Tom & Jerry \xC3\xA9\xE2\x98\xBA <x>"},
      {"text white space normalised", "<t>\n   Hello \r\n  world  </t>", "{t}", "Hello world"},
      {"white-space-only parts skipped", "<r><t>  <!-- c --> </t><t>X</t></r>", "{t}", "X"},
      {"CDATA is text", "<t><![CDATA[a < b]]></t>", "{t}", "a < b"},
      // The template around the paths.
      {"text outside braces copied unchanged", now, "\xC3\x9C: {title}!\r\nnext", "\xC3\x9C: Hello!\r\nnext"},
      {"unclosed brace copied unchanged", now, "{title} {now/song", "Hello {now/song"},
      {"a path never spans a line break", now, "{now\r\n/song} {title}", "{now\r\n/song} Hello"},
      {"a brace inside braces belongs to the path", now, "{{title}", ""},
      {"no braces at all", now, "plain text", "plain text"},
      // Documents that are not well-formed give what comes before the fault.
      {"broken document: parts before the fault", "<now><song artist=\"A B\"><title>Hello</title><bro", "{title}",
       "Hello"},
      {"broken document: nothing after the fault", "<now><a>1</a><<b>2</b></now>", "[{a}][{b}]", "[1][]"},
      {"empty document", "", "[{title}]", "[]"},
  };
}

TEST(RenderXMLTemplate, TemplateTable) {
  for (const TemplateCase& c : TemplateCases()) {
    SCOPED_TRACE(c.name);
    // A row without a rendering must throw, even where an earlier path in its template was found;
    // an empty result would not do.
    if (c.rendered) {
      EXPECT_EQ(RenderXMLTemplate(c.xml, c.templ), *c.rendered);
    } else {
      EXPECT_THROW(RenderXMLTemplate(c.xml, c.templ), std::out_of_range);
    }
  }
}

TEST(RenderXMLTemplate, EmptyPathRaisesIndexErrorText) {
  try {
    RenderXMLTemplate(kNowPlaying, "x{}y");
    // Without this line a call that doesn't throw would leave the test passing. The try block is
    // used instead of EXPECT_THROW because the message is checked too.
    FAIL() << "no error for an empty path";
  } catch (const std::out_of_range& error) {
    // The numbers are the index asked for and the count of tokens: empty braces give no tokens, so
    // even index 0 is out of range.
    EXPECT_STREQ(error.what(), "Idx out of bounds [0/0]");
  }
  const std::vector<TToken> tokens = XmlPathTokens("now/song");
  try {
    // The path has two tokens, so 0 and 1 are the valid indexes and 2 is the first one past the
    // end.
    MatchXmlTokens(kNowPlaying, tokens, 2);
    FAIL() << "no error for an index past the tokens";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "Idx out of bounds [2/2]");
  }
}

TEST(XmlPathTokens, SegmentRules) {
  struct Case {
    const char* path;
    std::vector<TToken> tokens;
  };
  // A slash at the very end adds an empty segment, but one followed only by a blank doesn't:
  // "now/" gives two tokens and "now/ " gives one. An attribute ends the path, so whatever follows
  // its bracket is dropped. A doubled quote inside quotes stands for one quote, and an unclosed
  // quote runs to the end. The literal before "b" is split because b is a hex digit and would join
  // the escape.
  const std::vector<Case> cases = {
      {"now/song/title", {{"now", tNode}, {"song", tNode}, {"title", tNode}}},
      {"/", {{"", tNode}, {"", tNode}}},
      {"/now", {{"", tNode}, {"now", tNode}}},
      {"now/", {{"now", tNode}, {"", tNode}}},
      {"now/ ", {{"now", tNode}}},
      {"now//title", {{"now", tNode}, {"", tNode}, {"title", tNode}}},
      {"  now  ", {{"now", tNode}}},
      {"now/my tag", {{"now", tNode}, {"my", tNode}, {"tag", tNode}}},
      {"a\x01\x1f" "b", {{"a", tNode}, {"b", tNode}}},
      {R"("my tag"/x)", {{"my tag", tNode}, {"x", tNode}}},
      {R"("a""b")", {{"a\"b", tNode}}},
      {R"("unclosed/rest)", {{"unclosed/rest", tNode}}},
      {R"("q"x)", {{"q", tNode}, {"x", tNode}}},
      {"song[artist]/title", {{"song", tNode}, {"artist", tAttr}}},
      {"song[artist]tail", {{"song", tNode}, {"artist", tAttr}}},
      {"song[]", {{"song", tNode}}},
      {"so]ng[x]", {{"so]ng[x]", tNode}}},
      {"[x]", {{"", tNode}, {"x", tAttr}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(XmlPathTokens(c.path), c.tokens);
  }
}

TEST(MatchXmlTokens, StartsFromTheGivenToken) {
  // The document has no element called "nowhere", so a search from token 0 finds nothing. Starting
  // at 1 or 2 leaves that name out, and the remaining names lead to the title.
  const std::vector<TToken> tokens = XmlPathTokens("nowhere/song/title");
  EXPECT_EQ(MatchXmlTokens(kNowPlaying, tokens, 0), "");
  EXPECT_EQ(MatchXmlTokens(kNowPlaying, tokens, 1), "Hello");
  EXPECT_EQ(MatchXmlTokens(kNowPlaying, tokens, 2), "Hello");
}

TEST(TReplacer, PathIsTheMatchWithoutItsBraces) {
  const TReplacer replacer(kNowPlaying);
  // The whole match is passed in, braces included. They have to be removed before the path is
  // split, or they would become part of the first and last names and nothing would match.
  EXPECT_EQ(replacer.DoReplace("{now/song[artist]}"), "A B");
  EXPECT_EQ(replacer.DoReplace("{title}"), "Hello");
}

}  // namespace
