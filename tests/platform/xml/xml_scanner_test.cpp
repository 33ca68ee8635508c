/*
 * Feeds documents to ScanXml and compares the parts its visitor receives with an expected list.
 * Scan gathers the parts through Describe, which turns each into one line, so most cases are just
 * a document and its lines. Two rules run through the tables: parts come in document order, and at
 * a fault the parts before it are still delivered while nothing after it is. The visitor steers
 * the scan by its result, true to go on and false to end it. The later tests keep the parts
 * themselves or count calls.
 */
#include "platform/xml/xml_scanner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using platform::xml::ScanXml;
using platform::xml::XmlPart;
using platform::xml::XmlPartKind;

// One line per part: "<a k=v>" start tag, "<a/ k=v>" empty-element tag,
// "</a>" end tag, "a:text" text part named after the tag before it.
std::string Describe(const XmlPart& part) {
  // Values are written without escaping, so an attribute h with the value x/>y appears as "<a/
  // h=x/>y>".
  std::string line;
  switch (part.kind) {
    case XmlPartKind::StartTag:
    case XmlPartKind::EmptyTag:
      line = "<" + part.name + (part.kind == XmlPartKind::EmptyTag ? "/" : "");
      for (const auto& [name, value] : part.attributes) line += " " + name + "=" + value;
      return line + ">";
    case XmlPartKind::EndTag:
      return "</" + part.name + ">";
    case XmlPartKind::Text:
      return part.name + ":" + part.text;
  }
  // Reached only by a kind that no case handles. The empty line then fails the comparison.
  return line;
}

// The visitor always returns true, so the scan ends only at the end of the document or at a fault.
std::vector<std::string> Scan(std::string_view document) {
  std::vector<std::string> parts;
  ScanXml(document, [&](const XmlPart& part) {
    parts.push_back(Describe(part));
    return true;
  });
  return parts;
}

using Parts = std::vector<std::string>;

TEST(XmlScanner, WellFormedDocumentsGiveTheirPartsInDocumentOrder) {
  // Text is named after the last tag of whatever kind, not after the element that holds it. In
  // "<a><b>x</b> tail <c/>end</a>" the parts are b:x, b:tail and c:end, although the last two lie
  // directly in a.
  const struct {
    const char* what;
    std::string document;
    // Runs of white space shrink to one space and the ends are trimmed, in CDATA too. There " <y>
    // &amp;\n z " becomes "<y> &amp; z", with the reference left unresolved. A comment or a CDATA
    // section splits the text around it into separate parts.
    Parts parts;
  } cases[] = {
      {"nested elements", R"(<now><song artist="A B"><title>Hello</title></song></now>)",
       {"<now>", "<song artist=A B>", "<title>", "title:Hello", "</title>", "</song>", "</now>"}},
      {"attributes in order, references resolved",
       R"(<a z="1 &amp; 2" y='&lt;&#65;&quot;&#x42;' x="caf&#233;"/>)", {"<a/ z=1 & 2 y=<A\"B x=caf\xC3\xA9>"}},
      {"text after an end tag is named after it", "<a><b>x</b> tail <c/>end</a>",
       {"<a>", "<b>", "b:x", "</b>", "b:tail", "<c/>", "c:end", "</a>"}},
      {"an element written empty is one empty-element tag, one written open a start and an end tag",
       "<r><e/><o></o><s> </s></r>", {"<r>", "<e/>", "<o>", "</o>", "<s>", "</s>", "</r>"}},
      {"a \">\" or \"/\" inside an attribute value does not end the tag", R"(<a h="x/>y"/><b t='/'>z</b>)",
       {"<a/ h=x/>y>", "<b t=/>", "b:z", "</b>"}},
      {"CDATA is text, kept apart from the text around it", "<a>x<![CDATA[ <y> &amp;\n z ]]>w</a>",
       {"<a>", "a:x", "a:<y> &amp; z", "a:w", "</a>"}},
      {"white space normalised, parts of white space alone skipped",
       "<r><a>\n  one\t two \r\n three </a><b> \n\t </b>\r\n</r>",
       {"<r>", "<a>", "a:one two three", "</a>", "<b>", "</b>", "</r>"}},
      {"entities in text resolved", "<t>Tom &amp; Jerry &lt;3&gt; &#8364;</t>", {"<t>", "t:Tom & Jerry <3> \xE2\x82\xAC", "</t>"}},
      {"declaration, doctype, comments and processing instructions are no parts",
       "<?xml version=\"1.0\"?><!DOCTYPE a><!-- c --><a>x<!-- </a> -->y<?pi z?></a>",
       {"<a>", "a:x", "a:y", "</a>"}},
      {"a byte-order mark is no part", "\xEF\xBB\xBF<a k='v'/>", {"<a/ k=v>"}},
      {"an empty document", "", {}},
      {"white space alone", " \r\n\t", {}},
      {"an empty root", "<a></a>", {"<a>", "</a>"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Scan(c.document), c.parts) << c.what;
}

TEST(XmlScanner, BrokenDocumentsGiveThePartsBeforeTheFault) {
  // A tag cut off before its ">" is not delivered, nor is unfinished CDATA, but plain text cut off
  // at the end is: "<title>Hel" still gives title:Hel. With the stray "<", the text before it
  // arrives as a:y and the valid <b> after it does not. A mismatched end tag is itself the fault,
  // so "</c>" is missing from the list.
  const struct {
    const char* what;
    std::string document;
    Parts parts;
  } cases[] = {
      {"cut off inside a text", "<now><song><title>Hel", {"<now>", "<song>", "<title>", "title:Hel"}},
      {"cut off after a start tag", "<r><a>x</a><b>", {"<r>", "<a>", "a:x", "</a>", "<b>"}},
      {"cut off inside a start tag's attributes", "<r><a>x</a><b c=\"1", {"<r>", "<a>", "a:x", "</a>"}},
      {"cut off inside a start tag's name", "<r><a>x</a><bc", {"<r>", "<a>", "a:x", "</a>"}},
      {"cut off after end tags: those that came are delivered", "<r><a><b>x</b></a>",
       {"<r>", "<a>", "<b>", "b:x", "</b>", "</a>"}},
      {"cut off inside an end tag", "<r><a>x</a", {"<r>", "<a>", "a:x"}},
      {"cut off after an empty-element tag", "<r><a/>", {"<r>", "<a/>"}},
      {"cut off after an open and closed childless element", "<r><a></a>", {"<r>", "<a>", "</a>"}},
      {"cut off inside CDATA", "<r>t<![CDATA[ab", {"<r>", "r:t"}},
      {"an end tag in a trailing comment is no end tag", "<r><a>x</a><!-- </r> -->", {"<r>", "<a>", "a:x", "</a>"}},
      {"garbage markup in the middle", "<r><a>x</a><!bad><b>y</b></r>", {"<r>", "<a>", "a:x", "</a>"}},
      {"a stray \"<\" in the middle", "<r><a>x</a> y < <b>z</b></r>", {"<r>", "<a>", "a:x", "</a>", "a:y"}},
      {"a mismatched end tag", "<r><a>t</a></c><b/></r>", {"<r>", "<a>", "a:t", "</a>"}},
      {"a broken attribute in the middle", "<r><a>t</a><b c=1/><d/></r>", {"<r>", "<a>", "a:t", "</a>"}},
      {"not XML at all", "title=Hello", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Scan(c.document), c.parts) << c.what;
}

TEST(XmlScanner, TheVisitorEndsTheScan) {
  int calls = 0;
  // The third call, for the text x, returns false. The whole document has six parts, so a scan
  // that ignored the result would count 6.
  ScanXml("<a><b>x</b><c/></a>", [&](const XmlPart&) { return ++calls < 3; });
  EXPECT_EQ(calls, 3);
}

TEST(XmlScanner, AttributeLooksUpItsNameExactly) {
  // The parts are copied so that they can be examined after the scan.
  std::vector<XmlPart> tags;
  ScanXml(R"(<source mount="/live" Mount="/other" empty=""/>)", [&](const XmlPart& part) {
    tags.push_back(part);
    return true;
  });
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].Attribute("mount"), "/live");
  EXPECT_EQ(tags[0].Attribute("Mount"), "/other");
  // A missing attribute and an empty one both give "", so this lookup cannot tell them apart.
  EXPECT_EQ(tags[0].Attribute("MOUNT"), "");
  EXPECT_EQ(tags[0].Attribute("empty"), "");
  EXPECT_EQ(tags[0].Attribute("missing"), "");
}

TEST(XmlScanner, AMegabyteOfTextScansQuicklyWholeOrCutOff) {
  // 200000 times six bytes, about 1.2 MB, with two white-space characters after each word for the
  // scanner to shrink.
  std::string words;
  for (int i = 0; i < 200000; ++i) words += "word\n ";
  for (const bool cut_off : {false, true}) {
    const std::string document = "<r><a>" + words + (cut_off ? "" : "</a><b>end</b></r>");
    std::vector<XmlPart> parts;
    const auto start = std::chrono::steady_clock::now();
    ScanXml(document, [&](const XmlPart& part) {
      parts.push_back(part);
      return true;
    });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // A scan whose cost grew with the square of the text length would be far over this limit.
    EXPECT_LT(elapsed, std::chrono::seconds(2)) << cut_off;
    // Must stop the test here on failure, because parts[2] is read next.
    ASSERT_GE(parts.size(), 3u) << cut_off;
    EXPECT_EQ(parts[2].kind, XmlPartKind::Text);
    // Each word keeps four letters and one space, and the last space is trimmed: 200000 * 5 - 1 =
    // 999999.
    EXPECT_EQ(parts[2].text.size(), 200000u * 5 - 1) << cut_off;
    // Cut off, there are <r>, <a> and the text. The whole document adds </a>, <b>, its text, </b>
    // and </r>, which makes 8.
    EXPECT_EQ(parts.size(), cut_off ? 3u : 8u);
  }
}

}  // namespace
