// Writer and reader of the component text format. The reader works in two
// passes: the whole text is parsed into a tree first (any syntax error ends
// here, before the object was touched), then the tree is applied to the object
// through its Publish description.
#include "platform/forms/component_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>

#include "platform/forms/secret_text.h"
#include "platform/os/ascii.h"
#include "platform/os/text_codec.h"

namespace platform::forms {
namespace {

using platform::os::EqualsNoCase;
using platform::os::Utf16ToUtf8;
using platform::os::Utf8ToUtf16;
using platform::os::Utf8ToUtf16Lossy;
using platform::os::Windows1252ToUtf8;

// Counted in UTF-16 code units of the value, not in characters of the output: a unit written as
// #code takes more room, so a written line can be much longer than 64.
constexpr std::size_t kCharsPerLine = 64;
constexpr int kFloatDecimals = 18;
constexpr int kSignificantDigits = 16;
// Bounds the recursion of ParseObject and ParseValue, and so the stack a hostile or damaged text
// can use. Depth 64 is still accepted and 65 fails.
constexpr int kMaxNesting = 64;
// Far more items than any settings collection holds; a value with more is
// damage, and creating that many items (each output picks an identity unique
// among all others) would stall the program.
constexpr std::size_t kMaxCollectionItems = 10000;
// What the parsed tree of one text may take, counted in the bytes of its
// nodes and texts. A settings file needs a small fraction of it; without a
// bound, a file of millions of tiny values ("()()()...") would cost some
// hundred times its size.
constexpr std::size_t kMaxTreeBytes = 16 * 1024 * 1024;

// ---------------------------------------------------------------- writing

// Fixed notation with '.', rounded to 16 significant digits, then written
// with exactly 18 digits after the point. Built from std::to_chars, which
// never looks at the locale.
std::string FormatStoredFloat(double value) {
  // The value must be finite, which TextWriter::Double sees to. Sixteen digits with sign, point
  // and exponent take at most 23 characters, so the conversion cannot run out of buffer and its
  // error code is not looked at.
  char buffer[64];
  // In scientific notation the precision counts the digits after the point, so 15 gives 16
  // significant digits. 1234.5 becomes 1.234500000000000e+03.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific,
                              kSignificantDigits - 1);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::string_view expText = text.substr(e + 1);
  // std::from_chars takes a leading minus but no plus, so the plus of a positive exponent has to
  // go first.
  if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exponent);

  // The digits are one long number and only the place of the point varies. 1234.5 has exponent 3,
  // so four digits go before the point. 0.05 has exponent -2, so pointPos is -1 and one zero goes
  // between the point and the digits. 1e20 has pointPos 21, so five zeros follow the 16 digits.
  const int pointPos = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  std::string integer, fraction;
  if (pointPos <= 0) {
    integer = "0";
    fraction = std::string(static_cast<std::size_t>(-pointPos), '0') + digits;
  } else if (pointPos >= count) {
    integer = digits + std::string(static_cast<std::size_t>(pointPos - count), '0');
  } else {
    integer = digits.substr(0, static_cast<std::size_t>(pointPos));
    fraction = digits.substr(static_cast<std::size_t>(pointPos));
  }
  // With 16 digits this happens only below 0.001, where at least three zeros lead the fraction.
  // The first digit cut off decides the rounding: 1e-19 becomes zero and 5e-19 becomes 1e-18.
  if (fraction.size() > kFloatDecimals) {
    bool carry = fraction[kFloatDecimals] >= '5';
    fraction.resize(kFloatDecimals);
    // Adds one at the last kept place and moves left for as long as a nine turns into a zero.
    // Three zeros followed by sixteen nines become 001 followed by fifteen zeros.
    for (auto it = fraction.rbegin(); carry && it != fraction.rend(); ++it) {
      carry = *it == '9';
      *it = carry ? '0' : static_cast<char>(*it + 1);
    }
    for (auto it = integer.rbegin(); carry && it != integer.rend(); ++it) {
      carry = *it == '9';
      *it = carry ? '0' : static_cast<char>(*it + 1);
    }
    if (carry) integer.insert(integer.begin(), '1');
  }
  // Pads on the right, so a whole number, whose fraction is still empty here, also gets its 18
  // decimals.
  fraction.resize(kFloatDecimals, '0');
  // Tested after rounding, so that a tiny negative value such as -1e-19 is not written as a zero
  // with a minus sign.
  bool zero = integer.find_first_not_of('0') == std::string::npos &&
              fraction.find_first_not_of('0') == std::string::npos;
  return (negative && !zero ? "-" : "") + integer + "." + fraction;
}

// Keeps text values within 7-bit characters, so they read the same whether the reader decodes the
// bytes as UTF-8 or as Windows-1252. The quote is left out too: it is written as #39 and needs no
// doubling inside a run.
bool IsPlainChar(char16_t unit) { return unit >= 32 && unit <= 127 && unit != u'\''; }

// One stretch of text: quoted runs of plain characters, every other code
// unit as #code, nothing between them.
void AppendTextRuns(std::string& out, std::u16string_view units) {
  // Tells whether a quote is open in the output. The text a'b gives 'a'#39'b', and a character
  // beyond 65535 gives two codes, one for each surrogate.
  bool quoted = false;
  for (char16_t unit : units) {
    if (IsPlainChar(unit)) {
      if (!quoted) out.push_back('\'');
      quoted = true;
      out.push_back(static_cast<char>(unit));
    } else {
      if (quoted) out.push_back('\'');
      quoted = false;
      out.push_back('#');
      out += std::to_string(static_cast<unsigned>(unit));
    }
  }
  if (quoted) out.push_back('\'');
}

// Turns the calls an object makes in Publish into lines of text. Begin must come before Publish
// and Finish after it, since they write the frame and set the indentation the lines between them
// rely on. Values are only read, although the visitor interface passes them by reference.
class TextWriter final : public PropertyVisitor {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  void Bool(std::string_view key, bool& value, const KeyRule& rule) override {
    // A key left out here keeps, on reading, whatever the object already holds. The declared
    // default therefore has to be the value the constructor sets, or the setting would change on
    // the next load.
    if (rule.declaredDefault && static_cast<std::int64_t>(value) == *rule.declaredDefault) return;
    KeyLine(key);
    out_ += value ? "True" : "False";
  }
  void Int(std::string_view key, std::int32_t& value, const KeyRule& rule) override {
    // Widens a copy so that the default test and the number format exist once, in Int64. The copy
    // is enough because the writer changes nothing.
    std::int64_t wide = value;
    Int64(key, wide, rule);
  }
  void Int64(std::string_view key, std::int64_t& value, const KeyRule& rule) override {
    if (rule.declaredDefault && value == *rule.declaredDefault) return;
    KeyLine(key);
    out_ += std::to_string(value);
  }
  void Double(std::string_view key, double& value, const KeyRule&) override {
    // Zero, negative zero, NaN and the infinities are not written. The last three could not be
    // expressed in the stored format, and FormatStoredFloat relies on getting a finite number.
    if (value == 0 || !std::isfinite(value)) return;
    KeyLine(key);
    out_ += FormatStoredFloat(value);
  }
  void Single(std::string_view key, float& value, const KeyRule& rule) override {
    double wide = value;
    Double(key, wide, rule);
  }
  void Text(std::string_view key, std::string& value, const KeyRule& rule) override {
    // An emptied text whose constructor value is not empty is written as ''
    // so that the emptying survives the next start.
    if (value.empty() && rule.textConstructorValue.empty()) return;
    std::string stored = value;
    // Only a secret with content is protected. An emptied one goes out as plain ''.
    if (rule.secret && !value.empty()) {
      std::string error;
      auto protectedValue = ProtectSecret(value, &error);
      if (!protectedValue) {
        // Keeps the first failure and drops the key, while the visit goes on. WriteComponentText
        // looks at the error afterwards and throws the whole text away, so the gap does not reach
        // the caller.
        if (error_.empty()) error_ = std::string(key) + ": " + error;
        return;
      }
      stored = *protectedValue;
    }
    KeyLine(key);
    TextValue(Utf8ToUtf16Lossy(stored));
  }
  void Enum(std::string_view key, std::int32_t& value, std::span<const std::string_view> names,
            const KeyRule& rule) override {
    if (rule.declaredDefault && value == *rule.declaredDefault) return;
    // Checked before names is indexed. An ordinal without a name is written as its number.
    if (value < 0 || static_cast<std::size_t>(value) >= names.size()) {
      KeyLine(key);
      out_ += std::to_string(value);
      return;
    }
    KeyLine(key);
    out_ += names[static_cast<std::size_t>(value)];
  }
  void Strings(std::string_view key, std::vector<std::string>& value) override {
    if (value.empty()) return;
    NewLine();
    out_ += key;
    // The suffix belongs to the key: the lexer reads the dotted path as one token and
    // TreeApplier::Strings looks for exactly this name.
    out_ += ".Strings = (";
    ++level_;
    for (const std::string& entry : value) {
      // The line break is what separates two entries. Texts that touch are read as one, so entries
      // written without a gap would merge.
      NewLine();
      TextValue(Utf8ToUtf16Lossy(entry));
    }
    --level_;
    out_ += ")";
  }
  void Collection(std::string_view key, PersistentCollection& value) override {
    KeyLine(key);
    out_ += "<";
    // An empty collection is still written, as "<>", but the reader takes that as leaving the
    // existing items alone.
    if (value.Count() == 0) {
      out_ += ">";
      return;
    }
    ++level_;
    for (std::size_t i = 0; i < value.Count(); ++i) {
      NewLine();
      out_ += "item";
      ++level_;
      // The item publishes into this same writer, so collections within items nest by themselves.
      // The level is raised twice, once for the "item" line and once more for its keys.
      value.ItemAt(i).Publish(*this);
      --level_;
      NewLine();
      out_ += "end";
    }
    --level_;
    out_ += ">";
  }

  // Writes the class name alone, without an object name. ParseObject takes a single identifier
  // after "object" as the class. The first line gets no break before it, because breaks are
  // written in front of a line.
  void Begin(std::string_view className) {
    out_ += "object ";
    out_ += className;
    level_ = 1;
  }
  void Finish() {
    level_ = 0;
    NewLine();
    out_ += "end\r\n";
  }
  const std::string& error() const { return error_; }

 private:
  // The break comes before a line and not after it, so the last line stays open and a closing ")"
  // or ">" can be put directly behind the last entry.
  void NewLine() {
    out_ += "\r\n";
    out_.append(static_cast<std::size_t>(level_) * 2, ' ');
  }
  void KeyLine(std::string_view key) {
    NewLine();
    out_ += key;
    out_ += " = ";
  }
  // A text longer than one line starts on a new line one level deeper and
  // continues with " +" every 64 characters.
  void TextValue(std::u16string_view units) {
    if (units.empty()) {
      out_ += "''";
      return;
    }
    // Exactly 64 units still fit on the key's own line. A text of 130 units is written below it as
    // pieces of 64, 64 and 2.
    if (units.size() <= kCharsPerLine) {
      AppendTextRuns(out_, units);
      return;
    }
    ++level_;
    NewLine();
    for (std::size_t start = 0; start < units.size(); start += kCharsPerLine) {
      if (start > 0) {
        out_ += " +";
        NewLine();
      }
      // The cut may fall between the two halves of a surrogate pair. That does no harm, because
      // each half is written as a #code and the reader joins all units before it converts them to
      // UTF-8.
      AppendTextRuns(out_, units.substr(start, kCharsPerLine));
    }
    --level_;
  }

  std::string& out_;
  int level_ = 0;
  std::string error_;
};

// ---------------------------------------------------------------- parsing

struct SyntaxError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Value, Item and Property contain each other. This works because std::vector may be declared with
// an incomplete element type, but Property holds a Value directly and so has to be defined after
// it.
struct Value;
struct Property;
struct Item {
  std::vector<Property> properties;
};
// The kind says which fields count: token for Ident, Integer and Float, text and badText for Text,
// list for List, items for Collection. Set and Binary keep nothing but their kind. They are parsed
// so that a text containing them can still be read, and a key that asks for such a value is
// rejected.
struct Value {
  enum class Kind { Ident, Integer, Float, Text, List, Collection, Set, Binary } kind = Kind::Ident;
  std::string token;    // identifier or number as written
  std::u16string text;  // Text: UTF-16 code units
  bool badText = false; // Text: bytes that are no text, or a code past 65535
  std::vector<Value> list;
  std::vector<Item> items;
};
struct Property {
  std::string name;
  Value value;
};

enum class TokenKind { End, Ident, Number, Text, Symbol };
struct Token {
  TokenKind kind = TokenKind::End;
  std::string text;  // identifier, number or the symbol character
  std::u16string units;
  bool badText = false;
  bool isFloat = false;
};

// Splits the text into tokens with one token of lookahead. current_ holds the next token not yet
// taken, and the constructor already reads the first one, so even constructing a Lexer can throw
// SyntaxError. It keeps a view only, so the text must outlive it.
class Lexer {
 public:
  Lexer(std::string_view text, bool utf8) : text_(text), utf8_(utf8) { Advance(); }

  const Token& Peek() const { return current_; }
  // Replaces current_, so a reference obtained from Peek shows the following token after this
  // call. Whatever is needed from the old token must be read before.
  Token Take() {
    Token token = std::move(current_);
    Advance();
    return token;
  }
  // Indexing the text is valid because a Symbol token holds exactly one character, and the kind is
  // tested first.
  bool AtSymbol(char c) const { return current_.kind == TokenKind::Symbol && current_.text[0] == c; }
  // Keywords are ordinary identifiers matched without regard to case, so "end" cannot serve as a
  // key.
  bool AtKeyword(std::string_view word) const {
    return current_.kind == TokenKind::Ident && EqualsNoCase(current_.text, word);
  }
  void ExpectSymbol(char c) {
    if (!AtSymbol(c)) Fail(std::string("'") + c + "' expected");
    Advance();
  }
  void ExpectKeyword(std::string_view word) {
    if (!AtKeyword(word)) Fail(std::string(word) + " expected");
    Advance();
  }
  [[noreturn]] void Fail(const std::string& what) const {
    // Reports where the current token begins, not where scanning stopped. The offset does not
    // include a UTF-8 byte order mark, which ParseText removes beforehand.
    throw SyntaxError(what + " at byte " + std::to_string(tokenStart_));
  }
  // Counts `bytes` of the tree being built against its bound.
  void Charge(std::size_t bytes) {
    // Compared before subtracting, because the unsigned remainder would otherwise wrap to a huge
    // allowance. Charges are not given back, not even for nested objects the parser throws away.
    if (bytes > treeBytesLeft_) Fail("more data than a settings file holds");
    treeBytesLeft_ -= bytes;
  }
  // After a '{' symbol: the hexadecimal digits up to '}'.
  void SkipBinary() {
    // The '{' must still be the current token. Taking it first would make the lexer read the
    // hexadecimal digits as ordinary tokens, and a start such as 0A would fail as a bad number.
    // The digits are checked but not kept.
    pos_ = tokenStart_ + 1;
    while (pos_ < text_.size() && text_[pos_] != '}') {
      char c = text_[pos_];
      if (!std::isxdigit(static_cast<unsigned char>(c)) && !IsSpace(c)) Fail("bad binary value");
      ++pos_;
    }
    if (pos_ >= text_.size()) Fail("unterminated binary value");
    ++pos_;
    Advance();
  }

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
  static bool IsIdentStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  }
  static bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Yields a zero character past the end. It belongs to none of the character classes, so the
  // scanning loops stop at the end of the text without a bounds check of their own.
  char At(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }

  void Advance() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
    // Set before anything can fail, so that an error names the offending token.
    tokenStart_ = pos_;
    // A fresh token also clears the units and flags of the one before; the functions below only
    // ever set those flags. Its default kind is End, which is what remains when the text is used
    // up.
    current_ = Token{};
    if (pos_ >= text_.size()) return;
    char c = text_[pos_];
    if (IsIdentStart(c)) {
      LexIdent();
    } else if (c == '\'' || c == '#') {
      // A sign starts a number only when a digit follows directly. Otherwise '+' stays the symbol
      // that joins pieces of text, while a lone '-' is an error.
      LexText();
    } else if (IsDigit(c) || ((c == '-' || c == '+') && IsDigit(At(pos_ + 1))) || c == '$') {
      LexNumber();
    } else if (std::string_view("=()<>[]{},+:").find(c) != std::string_view::npos) {
      current_.kind = TokenKind::Symbol;
      current_.text.assign(1, c);
      ++pos_;
    } else {
      Fail("unexpected character");
    }
  }

  void LexIdent() {
    std::size_t start = pos_;
    while (IsIdentChar(At(pos_))) ++pos_;
    // A key path ("VSTFolder.Strings") is one token.
    while (At(pos_) == '.' && IsIdentStart(At(pos_ + 1))) {
      ++pos_;
      while (IsIdentChar(At(pos_))) ++pos_;
    }
    current_.kind = TokenKind::Ident;
    current_.text.assign(text_.substr(start, pos_ - start));
  }

  // A fraction or an exponent makes the number a float, so 1E3 is refused for an integer key
  // although its value is whole.
  void LexNumber() {
    std::size_t start = pos_;
    if (At(pos_) == '$') {
      ++pos_;
      if (!std::isxdigit(static_cast<unsigned char>(At(pos_)))) Fail("bad hexadecimal number");
      while (std::isxdigit(static_cast<unsigned char>(At(pos_)))) ++pos_;
    } else {
      if (At(pos_) == '-' || At(pos_) == '+') ++pos_;
      while (IsDigit(At(pos_))) ++pos_;
      if (At(pos_) == '.' && IsDigit(At(pos_ + 1))) {
        current_.isFloat = true;
        ++pos_;
        while (IsDigit(At(pos_))) ++pos_;
      }
      // Looks ahead far enough to see a digit before it consumes anything. The two characters
      // skipped are the letter and either the sign or the first digit: 1e+5 skips "e+" and 1e5
      // skips "e5".
      if ((At(pos_) == 'e' || At(pos_) == 'E') &&
          (IsDigit(At(pos_ + 1)) || ((At(pos_ + 1) == '-' || At(pos_ + 1) == '+') && IsDigit(At(pos_ + 2))))) {
        current_.isFloat = true;
        pos_ += 2;
        while (IsDigit(At(pos_))) ++pos_;
      }
    }
    // Refuses 12abc, "1." and 1e as a whole instead of splitting them into a number and something
    // else.
    if (IsIdentChar(At(pos_)) || At(pos_) == '.') Fail("bad number");
    current_.kind = TokenKind::Number;
    current_.text.assign(text_.substr(start, pos_ - start));
  }

  // Quoted runs and #codes that follow each other without a gap.
  void LexText() {
    current_.kind = TokenKind::Text;
    // Runs and codes that touch form one token, so 'a'#39'b' is the three characters a'b. A blank
    // or a line break ends the text.
    while (At(pos_) == '\'' || At(pos_) == '#') {
      if (text_[pos_] == '#') {
        ++pos_;
        std::uint64_t code = 0;
        // A '$' after the '#' switches to hexadecimal: #$41 and #65 are the same character.
        bool hex = At(pos_) == '$';
        if (hex) ++pos_;
        std::size_t digitsStart = pos_;
        while (hex ? std::isxdigit(static_cast<unsigned char>(At(pos_))) != 0 : IsDigit(At(pos_))) {
          int digit = std::isdigit(static_cast<unsigned char>(text_[pos_]))
                          ? text_[pos_] - '0'
                          : (std::tolower(static_cast<unsigned char>(text_[pos_])) - 'a' + 10);
          // Stops growing once the code exceeds 0xFFFFFF, so a code with any number of digits
          // cannot overflow. The remaining digits are still consumed, and the value stays above
          // 0xFFFF and is caught below.
          if (code <= 0xFFFFFF) code = code * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
          ++pos_;
        }
        if (pos_ == digitsStart) Fail("bad character code");
        // Marks the text as bad instead of failing. The rest of the file stays readable and only
        // the key with this value is rejected.
        if (code > 0xFFFF) {
          current_.badText = true;
        } else {
          Charge(sizeof(char16_t));
          current_.units.push_back(static_cast<char16_t>(code));
        }
        continue;
      }
      ++pos_;  // opening quote
      // Bytes are collected first and converted together, because a UTF-8 character may take
      // several of them.
      std::string run;
      for (;;) {
        if (pos_ >= text_.size() || text_[pos_] == '\r' || text_[pos_] == '\n') Fail("unterminated text");
        char c = text_[pos_++];
        if (c == '\'') {
          // The closing quote has already been consumed here. If another follows, both stand for
          // one: 'it''s' is the text it's.
          if (At(pos_) != '\'') break;
          ++pos_;  // a doubled quote is a literal quote
        }
        run.push_back(c);
      }
      AppendRun(run);
    }
  }

  // Decodes one quoted run to UTF-16, from Windows-1252 by way of UTF-8 when the text had no UTF-8
  // mark. Bytes that cannot be decoded spoil this text only, not the whole parse.
  void AppendRun(const std::string& run) {
    std::optional<std::u16string> units;
    if (utf8_) {
      units = Utf8ToUtf16(run);
    } else if (auto converted = Windows1252ToUtf8(run)) {
      units = Utf8ToUtf16(*converted);
    }
    if (!units) {
      current_.badText = true;
      return;
    }
    Charge(units->size() * sizeof(char16_t));
    current_.units += *units;
  }

  std::string_view text_;
  bool utf8_;
  // The next byte to scan, already past the current token; tokenStart_ is where that token begins.
  std::size_t pos_ = 0;
  std::size_t tokenStart_ = 0;
  std::size_t treeBytesLeft_ = kMaxTreeBytes;
  Token current_;
};

// Nested objects are parsed in full but only their names are kept, so that ReadComponentText can
// report them.
struct ParsedObject {
  std::string name;
  std::string className;
  std::vector<Property> properties;
  std::vector<std::string> nestedObjects;
};

// A recursive descent over the lexer. Each parse function starts with its first token current and
// leaves the first token behind its construct current. Errors leave as SyntaxError, so there are
// no partial results to handle.
class Parser {
 public:
  explicit Parser(Lexer& lexer) : lexer_(lexer) {}

  ParsedObject ParseRoot() {
    ParsedObject object = ParseObject(0);
    if (lexer_.Peek().kind != TokenKind::End) lexer_.Fail("text after the final end");
    return object;
  }

 private:
  ParsedObject ParseObject(int depth) {
    Guard(depth);
    if (!lexer_.AtKeyword("object") && !lexer_.AtKeyword("inherited") && !lexer_.AtKeyword("inline"))
      lexer_.Fail("object expected");
    lexer_.Take();
    ParsedObject object;
    if (lexer_.Peek().kind != TokenKind::Ident) lexer_.Fail("class name expected");
    // Taken as the class for now. In the form "object Name: Class" the colon shows that it was the
    // name, and the class follows.
    object.className = lexer_.Take().text;
    if (lexer_.AtSymbol(':')) {
      lexer_.Take();
      if (lexer_.Peek().kind != TokenKind::Ident) lexer_.Fail("class name expected");
      object.name = object.className;
      object.className = lexer_.Take().text;
    }
    for (;;) {
      if (lexer_.AtKeyword("end")) break;
      if (lexer_.AtKeyword("object") || lexer_.AtKeyword("inherited") || lexer_.AtKeyword("inline")) {
        ParsedObject child = ParseObject(depth + 1);
        std::string name = child.name.empty() ? child.className : child.name;
        lexer_.Charge(sizeof(std::string) + name.size());
        object.nestedObjects.push_back(std::move(name));
        continue;
      }
      // Also ends the loop on a text without its "end": at the end of the input ParseProperty
      // finds no key and fails.
      object.properties.push_back(ParseProperty(depth));
    }
    lexer_.ExpectKeyword("end");
    return object;
  }

  Property ParseProperty(int depth) {
    if (lexer_.Peek().kind != TokenKind::Ident) lexer_.Fail("key expected");
    Property property;
    property.name = lexer_.Take().text;
    lexer_.Charge(sizeof(Property) - sizeof(Value) + property.name.size());  // the value counts itself
    lexer_.ExpectSymbol('=');
    property.value = ParseValue(depth + 1);
    return property;
  }

  Value ParseValue(int depth) {
    Guard(depth);
    // Charged before the node is filled, so the bound takes effect ahead of the memory use. Text
    // units are not included, because the lexer charges them while it reads them.
    lexer_.Charge(sizeof(Value) + lexer_.Peek().text.size());
    Value value;
    const Token& token = lexer_.Peek();
    switch (token.kind) {
      case TokenKind::Number:
        // isFloat has to be read before Take, since token refers to the lexer's current token,
        // which Take replaces.
        value.kind = token.isFloat ? Value::Kind::Float : Value::Kind::Integer;
        value.token = lexer_.Take().text;
        return value;
      case TokenKind::Ident:
        value.kind = Value::Kind::Ident;
        value.token = lexer_.Take().text;
        return value;
      case TokenKind::Text:
        value.kind = Value::Kind::Text;
        AppendText(value);
        while (lexer_.AtSymbol('+')) {
          lexer_.Take();
          if (lexer_.Peek().kind != TokenKind::Text) lexer_.Fail("text expected after +");
          AppendText(value);
        }
        return value;
      case TokenKind::Symbol:
        break;
      case TokenKind::End:
        lexer_.Fail("value expected");
    }
    if (lexer_.AtSymbol('(')) {
      lexer_.Take();
      value.kind = Value::Kind::List;
      while (!lexer_.AtSymbol(')')) value.list.push_back(ParseValue(depth + 1));
      lexer_.Take();
    } else if (lexer_.AtSymbol('<')) {
      lexer_.Take();
      value.kind = Value::Kind::Collection;
      // Item keys are parsed one level deeper and their values another, so each collection within
      // a collection uses up two of the 64 levels.
      while (!lexer_.AtSymbol('>')) {
        lexer_.ExpectKeyword("item");
        lexer_.Charge(sizeof(Item));
        Item item;
        while (!lexer_.AtKeyword("end")) item.properties.push_back(ParseProperty(depth + 1));
        lexer_.Take();
        value.items.push_back(std::move(item));
      }
      lexer_.Take();
    } else if (lexer_.AtSymbol('[')) {
      lexer_.Take();
      value.kind = Value::Kind::Set;
      // Elements are checked to be identifiers and then dropped; the comma between them is
      // optional.
      while (!lexer_.AtSymbol(']')) {
        if (lexer_.Peek().kind != TokenKind::Ident) lexer_.Fail("set element expected");
        lexer_.Take();
        if (lexer_.AtSymbol(',')) lexer_.Take();
      }
      lexer_.Take();
    } else if (lexer_.AtSymbol('{')) {
      // The brace is not taken here because SkipBinary starts from it.
      value.kind = Value::Kind::Binary;
      lexer_.SkipBinary();
    } else {
      lexer_.Fail("value expected");
    }
    return value;
  }

  void AppendText(Value& value) {
    Token token = lexer_.Take();
    value.text += token.units;
    // One bad piece spoils the joined value, whatever the other pieces hold.
    value.badText = value.badText || token.badText;
  }

  void Guard(int depth) const {
    if (depth > kMaxNesting) lexer_.Fail("nesting too deep");
  }

  Lexer& lexer_;
};

// ---------------------------------------------------------------- applying

std::optional<std::int64_t> ParseInteger(std::string_view token) {
  // The '$' is not part of what std::from_chars understands, and neither is a leading '+'.
  bool hex = token.starts_with('$');
  if (hex) token.remove_prefix(1);
  if (token.starts_with('+')) token.remove_prefix(1);
  std::int64_t result = 0;
  if (hex) {
    // Read as unsigned so that all 64 bits are available: $FFFFFFFFFFFFFFFF would overflow a
    // signed read, but as a bit pattern it is -1. $80000000 gives -2147483648, while $100000000 no
    // longer fits 32 bits and gives 4294967296.
    std::uint64_t bits = 0;
    auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), bits, 16);
    if (ec != std::errc() || ptr != token.data() + token.size()) return std::nullopt;
    // A 32-bit hexadecimal value is the bit pattern of a 32-bit integer ($FFFFFFFF is -1).
    if (bits <= 0xFFFFFFFFu) return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
    return static_cast<std::int64_t>(bits);
  }
  auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), result);
  // Fails on overflow, and also when part of the token is left over.
  if (ec != std::errc() || ptr != token.data() + token.size()) return std::nullopt;
  return result;
}

// Does not depend on the locale, matching FormatStoredFloat. A number beyond the range of double,
// such as 1e400, yields nothing.
std::optional<double> ParseFloat(std::string_view token) {
  if (token.starts_with('+')) token.remove_prefix(1);
  double result = 0;
  auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), result);
  if (ec != std::errc() || ptr != token.data() + token.size() || !std::isfinite(result))
    return std::nullopt;
  return result;
}

// Answers the calls an object makes in Publish with values from one list of properties. A missing
// key leaves the field as it is, and so does a rejected one, except for a secret that does not
// decrypt. ReportUnused must run after Publish, as the lookups made during Publish are what mark
// the known keys.
class TreeApplier final : public PropertyVisitor {
 public:
  TreeApplier(const std::vector<Property>& properties, std::string prefix, ReadReport& report)
      : properties_(properties), used_(properties.size(), false), prefix_(std::move(prefix)), report_(report) {}

  void Bool(std::string_view key, bool& value, const KeyRule&) override {
    const Value* v = Find(key);
    if (!v) return;
    if (v->kind == Value::Kind::Ident && EqualsNoCase(v->token, "True")) {
      value = true;
    } else if (v->kind == Value::Kind::Ident && EqualsNoCase(v->token, "False")) {
      value = false;
    } else {
      Reject(key, "not a boolean");
    }
  }
  void Int(std::string_view key, std::int32_t& value, const KeyRule&) override {
    if (auto n = IntegerValue(key)) {
      // Checked on the wide value, because after narrowing an oversized number would look like a
      // valid one.
      if (*n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max())
        Reject(key, "number out of range");
      else
        value = static_cast<std::int32_t>(*n);
    }
  }
  void Int64(std::string_view key, std::int64_t& value, const KeyRule&) override {
    if (auto n = IntegerValue(key)) value = *n;
  }
  void Double(std::string_view key, double& value, const KeyRule&) override {
    if (auto d = FloatValue(key)) value = *d;
  }
  void Single(std::string_view key, float& value, const KeyRule&) override {
    if (auto d = FloatValue(key)) {
      // Tested before the cast, since converting a double outside the range of float is undefined.
      // 1e39 is rejected here although it is a valid double.
      if (std::fabs(*d) > std::numeric_limits<float>::max())
        Reject(key, "number out of range");
      else
        value = static_cast<float>(*d);
    }
  }
  void Text(std::string_view key, std::string& value, const KeyRule& rule) override {
    const Value* v = Find(key);
    if (!v) return;
    auto text = TextOf(key, *v);
    if (!text) return;
    if (rule.secret) {
      auto plain = UnprotectSecret(*text);
      if (!plain) {
        // The stored password is of no use any more; it must be entered again.
        value.clear();
        // Counted separately from the rejected keys. The empty value left behind is also the
        // condition under which SecretRecovery::Text looks into the backup.
        ++report_.undecryptedSecrets;
        Reject(key, "protected value cannot be decrypted");
        return;
      }
      value = std::move(*plain);
      return;
    }
    value = std::move(*text);
  }
  void Enum(std::string_view key, std::int32_t& value, std::span<const std::string_view> names,
            const KeyRule&) override {
    const Value* v = Find(key);
    if (!v) return;
    if (v->kind == Value::Kind::Ident) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        // The position in names is the stored value, so reordering the names would not change
        // files but would change the numbers they load as.
        if (EqualsNoCase(names[i], v->token)) {
          value = static_cast<std::int32_t>(i);
          return;
        }
      }
    }
    Reject(key, "not one of the names of this key");
  }
  void Strings(std::string_view key, std::vector<std::string>& value) override {
    std::string path = std::string(key) + ".Strings";
    const Value* v = Find(path);
    if (!v) return;
    if (v->kind != Value::Kind::List) {
      Reject(path, "not a list of texts");
      return;
    }
    // Collected aside, so one bad entry leaves the old list whole instead of half replaced. "()"
    // is valid and empties the list.
    std::vector<std::string> entries;
    for (const Value& entry : v->list) {
      if (entry.kind != Value::Kind::Text) {
        Reject(path, "not a list of texts");
        return;
      }
      auto text = TextOf(path, entry);
      if (!text) return;
      entries.push_back(std::move(*text));
    }
    value = std::move(entries);
  }
  void Collection(std::string_view key, PersistentCollection& value) override {
    const Value* v = Find(key);
    if (!v) return;
    if (v->kind != Value::Kind::Collection) {
      Reject(key, "not a collection");
      return;
    }
    // "<>" keeps what the constructor made.
    if (v->items.empty()) return;
    if (v->items.size() > kMaxCollectionItems) {
      Reject(key, "too many items");
      return;
    }
    // Done only after all checks have passed, so a rejected collection keeps its items.
    value.ClearItems();
    for (std::size_t i = 0; i < v->items.size(); ++i) {
      Persistent& item = value.AddItem();
      // Each item gets its own applier over its own keys, while the report is shared. The prefix
      // makes entries read like Key.item[0].Name, which shows the item concerned.
      TreeApplier nested(v->items[i].properties,
                         prefix_ + std::string(key) + ".item[" + std::to_string(i) + "].", report_);
      item.Publish(nested);
      nested.ReportUnused();
    }
  }

  void ReportUnused() {
    for (std::size_t i = 0; i < properties_.size(); ++i)
      if (!used_[i]) report_.AddSkipped(prefix_ + properties_[i].name + ": unknown key");
  }

 private:
  // The last occurrence wins, as if the keys were set in file order.
  const Value* Find(std::string_view key) {
    const Value* found = nullptr;
    for (std::size_t i = 0; i < properties_.size(); ++i) {
      if (EqualsNoCase(properties_[i].name, key)) {
        // Marks each occurrence and not only the winning one, so a repeated key is not reported as
        // unknown.
        used_[i] = true;
        found = &properties_[i].value;
      }
    }
    return found;
  }
  void Reject(std::string_view key, std::string_view reason) {
    report_.AddRejected(prefix_ + std::string(key) + ": " + std::string(reason));
  }
  // Nothing is returned both for a missing key and for a rejected one. Callers need not tell them
  // apart, because the rejection has been reported here.
  std::optional<std::int64_t> IntegerValue(std::string_view key) {
    const Value* v = Find(key);
    if (!v) return std::nullopt;
    if (v->kind != Value::Kind::Integer) {
      Reject(key, "not an integer");
      return std::nullopt;
    }
    auto n = ParseInteger(v->token);
    if (!n) Reject(key, "number out of range");
    return n;
  }
  std::optional<double> FloatValue(std::string_view key) {
    const Value* v = Find(key);
    if (!v) return std::nullopt;
    // A number without a decimal point is fine for a floating-point key, so 5 loads as 5.0.
    if (v->kind != Value::Kind::Integer && v->kind != Value::Kind::Float) {
      Reject(key, "not a number");
      return std::nullopt;
    }
    auto d = ParseFloat(v->token);
    if (!d) Reject(key, "number out of range");
    return d;
  }
  std::optional<std::string> TextOf(std::string_view key, const Value& v) {
    if (v.kind != Value::Kind::Text) {
      Reject(key, "not a text");
      return std::nullopt;
    }
    std::optional<std::string> utf8;
    // A text marked bad is not converted at all, since it lacks the parts that could not be
    // decoded. Either way the key is reported once.
    if (!v.badText) utf8 = Utf16ToUtf8(v.text);
    if (!utf8) Reject(key, "bytes that are not text");
    return utf8;
  }

  // Refers to the parsed tree, which must outlive the applier. used_ runs parallel to it, one flag
  // for each property.
  const std::vector<Property>& properties_;
  std::vector<bool> used_;
  std::string prefix_;
  ReadReport& report_;
};

// The whole text parsed into `parsed`; false (with `result` saying why) when
// it is no component text.
bool ParseText(std::string_view text, ParsedObject& parsed, LoadResult& result) {
  // The byte order mark alone decides the encoding: with it quoted bytes are UTF-8, without it
  // they are Windows-1252.
  bool utf8 = false;
  if (text.starts_with("\xEF\xBB\xBF")) {
    utf8 = true;
    text.remove_prefix(3);
  } else if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) {
    result.status = LoadStatus::Unsupported;
    result.error = "UTF-16 text is not supported";
    return false;
  }
  try {
    // Constructed inside the try because the constructor reads the first token and can throw.
    // `parsed` is assigned only after the whole text went through.
    Lexer lexer(text, utf8);
    Parser parser(lexer);
    parsed = parser.ParseRoot();
  } catch (const SyntaxError& error) {
    result.status = LoadStatus::SyntaxError;
    result.error = error.what();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- recovering secrets

// The last property named `key` (case ignored), as the reader takes it.
const Value* FindLast(const std::vector<Property>& properties, std::string_view key) {
  const Value* found = nullptr;
  for (const Property& property : properties)
    if (EqualsNoCase(property.name, key)) found = &property.value;
  return found;
}

// Declared ahead because it and SameValue call each other to follow collections inside items.
bool SameProperties(const std::vector<Property>& a, const std::vector<Property>& b,
                    const std::vector<std::string>& ignored);

bool SameValue(const Value& a, const Value& b) {
  // Tokens are compared as written, so 1.0 and 1.00 count as different. Being too strict only
  // means a secret is not recovered, while being too lax could take one from the wrong item.
  if (a.kind != b.kind || a.token != b.token || a.text != b.text || a.badText != b.badText ||
      a.list.size() != b.list.size() || a.items.size() != b.items.size())
    return false;
  for (std::size_t i = 0; i < a.list.size(); ++i)
    if (!SameValue(a.list[i], b.list[i])) return false;
  // Nothing is ignored at this depth, so a differing secret in a collection inside an item makes
  // the whole item differ.
  for (std::size_t i = 0; i < a.items.size(); ++i)
    if (!SameProperties(a.items[i].properties, b.items[i].properties, {})) return false;
  return true;
}

// The same keys in the same order with the same values, except the keys
// named in `ignored` (case ignored), whose values may differ.
bool SameProperties(const std::vector<Property>& a, const std::vector<Property>& b,
                    const std::vector<std::string>& ignored) {
  // A property list with one key more or less is never the same, and neither is one with the keys
  // in another order. An ignored key must still stand at the same place in both lists; only its
  // value is free.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!EqualsNoCase(a[i].name, b[i].name)) return false;
    bool skip = false;
    for (const std::string& name : ignored) skip = skip || EqualsNoCase(a[i].name, name);
    if (!skip && !SameValue(a[i].value, b[i].value)) return false;
  }
  return true;
}

// Returns the text as it stands in the file, which for a secret is the protected form. A missing
// key, another kind of value and a bad text all give nothing.
std::optional<std::string> StoredText(const Value* value) {
  if (value == nullptr || value->kind != Value::Kind::Text || value->badText) return std::nullopt;
  return Utf16ToUtf8(value->text);
}

// The keys an object stores protected.
class SecretKeyNames final : public PropertyVisitor {
 public:
  // Filled by publishing an object into this visitor. Collections are not entered, so these are
  // the object's own keys only.
  std::vector<std::string> names;
  void Bool(std::string_view, bool&, const KeyRule&) override {}
  void Int(std::string_view, std::int32_t&, const KeyRule&) override {}
  void Int64(std::string_view, std::int64_t&, const KeyRule&) override {}
  void Double(std::string_view, double&, const KeyRule&) override {}
  void Single(std::string_view, float&, const KeyRule&) override {}
  void Text(std::string_view key, std::string&, const KeyRule& rule) override {
    if (rule.secret) names.emplace_back(key);
  }
  void Enum(std::string_view, std::int32_t&, std::span<const std::string_view>, const KeyRule&) override {}
  void Strings(std::string_view, std::vector<std::string>&) override {}
  void Collection(std::string_view, PersistentCollection&) override {}
};

// Walks an object read from one text beside the tree of that text and of its
// backup, and fills in the protected values that did not decrypt from the
// backup where they do. Inside collections it goes only into items that are
// the same in both texts apart from their protected values, so a password is
// never taken from another output that merely sits at the same place.
class SecretRecovery final : public PropertyVisitor {
 public:
  SecretRecovery(const std::vector<Property>& current, const std::vector<Property>& backup, std::string prefix,
                 std::vector<std::string>& taken)
      : current_(current), backup_(backup), prefix_(std::move(prefix)), taken_(taken) {}

  void Bool(std::string_view, bool&, const KeyRule&) override {}
  void Int(std::string_view, std::int32_t&, const KeyRule&) override {}
  void Int64(std::string_view, std::int64_t&, const KeyRule&) override {}
  void Double(std::string_view, double&, const KeyRule&) override {}
  void Single(std::string_view, float&, const KeyRule&) override {}
  void Enum(std::string_view, std::int32_t&, std::span<const std::string_view>, const KeyRule&) override {}
  void Strings(std::string_view, std::vector<std::string>&) override {}

  void Text(std::string_view key, std::string& value, const KeyRule& rule) override {
    // A secret that has a value was read successfully or set since, and must not be overwritten by
    // an older one.
    if (!rule.secret || !value.empty()) return;
    const auto stored = StoredText(FindLast(current_, key));
    if (!stored || !IsProtectedSecret(*stored) || UnprotectSecret(*stored)) return;  // not one that failed
    const auto storedInBackup = StoredText(FindLast(backup_, key));
    // Only a value in protected form is taken from the backup; a text stored there in the clear is
    // ignored.
    if (!storedInBackup || !IsProtectedSecret(*storedInBackup)) return;
    auto plain = UnprotectSecret(*storedInBackup);
    if (!plain) return;
    value = std::move(*plain);
    // The list is shared with the nested walks, so it ends up with full paths such as
    // Key.item[0].Name from all levels.
    taken_.push_back(prefix_ + std::string(key));
  }

  void Collection(std::string_view key, PersistentCollection& value) override {
    const Value* current = FindLast(current_, key);
    const Value* backup = FindLast(backup_, key);
    // Items are matched to the tree by index alone. If the collection was rejected or kept the
    // constructor's items, an index could point at something unrelated, and the count is the check
    // against that.
    if (current == nullptr || backup == nullptr || current->kind != Value::Kind::Collection ||
        backup->kind != Value::Kind::Collection || current->items.size() != value.Count())
      return;  // the collection was not built from these items
    const std::size_t common = std::min(current->items.size(), backup->items.size());
    for (std::size_t i = 0; i < common; ++i) {
      Persistent& item = value.ItemAt(i);
      // This first Publish only gathers which keys are secret. Those names are then excluded from
      // the comparison, because the protected values are the very ones expected to differ.
      SecretKeyNames secrets;
      item.Publish(secrets);
      if (secrets.names.empty() ||
          !SameProperties(current->items[i].properties, backup->items[i].properties, secrets.names))
        continue;
      SecretRecovery nested(current->items[i].properties, backup->items[i].properties,
                            prefix_ + std::string(key) + ".item[" + std::to_string(i) + "].", taken_);
      item.Publish(nested);
    }
  }

 private:
  const std::vector<Property>& current_;
  const std::vector<Property>& backup_;
  std::string prefix_;
  std::vector<std::string>& taken_;
};

}  // namespace

void ReadReport::Add(std::vector<std::string>& listed, std::size_t& count, std::string entry) {
  // Counts all entries, while the list stops at kListedKeys, so a damaged file cannot make the
  // report grow without limit and the true number is still known.
  ++count;
  if (listed.size() >= kListedKeys) return;
  // Key names come from the file and may be of any length.
  if (entry.size() > kMaxEntryLength) entry = entry.substr(0, kMaxEntryLength - 3) + "...";
  listed.push_back(std::move(entry));
}

SaveResult WriteComponentText(Persistent& object, std::string& text) {
  text.clear();
  TextWriter writer(text);
  writer.Begin(object.ClassName());
  object.Publish(writer);
  writer.Finish();
  // On failure no text is handed out, so a caller cannot store one in which a secret is missing.
  if (!writer.error().empty()) {
    text.clear();
    return {false, writer.error()};
  }
  return {};
}

LoadResult ReadComponentText(Persistent& object, std::string_view text) {
  LoadResult result;
  ParsedObject parsed;
  if (!ParseText(text, parsed, result)) return result;
  // The empty prefix makes the keys of the root object appear under their bare names in the
  // report.
  TreeApplier applier(parsed.properties, "", result.report);
  object.Publish(applier);
  applier.ReportUnused();
  for (const std::string& nested : parsed.nestedObjects)
    result.report.AddSkipped("object " + nested + ": unknown object");
  // Called after all values are in place, also when some keys were rejected or skipped, but not
  // after a syntax error, since then nothing was applied.
  object.Loaded();
  return result;
}

// Expects an object already read from `text` by ReadComponentText, because the walk relies on its
// collections matching that text. Returns the paths of the secrets filled in, and changes nothing
// when either text does not parse.
std::vector<std::string> RecoverSecrets(Persistent& object, std::string_view text, std::string_view backupText) {
  ParsedObject current;
  ParsedObject backup;
  LoadResult ignored;
  if (!ParseText(text, current, ignored) || !ParseText(backupText, backup, ignored)) return {};
  std::vector<std::string> taken;
  SecretRecovery recovery(current.properties, backup.properties, "", taken);
  object.Publish(recovery);
  return taken;
}

}  // namespace platform::forms
