#pragma once
// Translation of windows from a language file. Every window is built with
// its English texts and translates itself when shown: each section of the
// language file belongs to one window, each key of it names a component of
// that window (its objectName, case ignored) and gives the component's new
// text. Key "@" is the window's own title. The section "TranslationStrings"
// then translates texts wherever they still read exactly one of its names,
// so common button texts need one entry for all windows.
//
// What a component "owns" follows the window's structure: the translation
// of a window covers its descendants, but not the inside of another window
// parented to it (a dialog translates itself) and not the inside of a frame
// (a container widget marked with MarkAsFrame, which can be translated on
// its own or along with its window).
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/forms/ini_file.h"

class QObject;
class QWidget;

// The name of the property translated by every window of the program.
inline constexpr std::string_view kCaptionProp = "Caption";

// Marks a container as a frame: a reusable part with a section of its own
// whose components the window's section does not reach.
void MarkAsFrame(QWidget& frame);
bool IsFrame(const QObject& object);

// The translatable text of a component. "Caption" is the visible label of
// each kind of component: a button's or label's text, a group box's or
// menu's title, an action's text, a tab page's tab text, a window's title.
// Any other name is a Qt property of that name holding a string. nullopt:
// the component has no such text.
std::optional<std::string> GetTextProp(const QObject& component, std::string_view propName);
// False (and nothing changed) when the component has no such text.
bool SetTextProp(QObject& component, std::string_view propName, const std::string& value);

// A language file read into memory whose ReadString removes a leading single
// quote and, only then, one trailing single quote: "'x'" and "'x" read "x",
// "x'" stays as it is. A doubled single quote inside does not change here.
class TWoxMemIniFile {
 public:
  // A missing or unreadable file reads as empty.
  explicit TWoxMemIniFile(const std::string& fileName);
  explicit TWoxMemIniFile(platform::forms::IniFile ini) : ini_(std::move(ini)) {}

  std::string ReadString(std::string_view section, std::string_view key, const std::string& fallback) const;

 private:
  platform::forms::IniFile ini_;
};

// The name=value list of "TranslationStrings": names compared without case.
struct TNoCaseLess {
  bool operator()(std::string_view a, std::string_view b) const;
};
using TTranslationStrings = std::map<std::string, std::string, TNoCaseLess>;

// Reads "TranslationStrings" of the language file (as read, quotes kept), in
// file order: a later key replaces an earlier one of the same name, and an
// empty value removes the name.
TTranslationStrings ReadTranslationStrings(const platform::forms::IniFile& ini);

// Every control, action and menu that the owner owns whose text named
// propName reads exactly a name of the list (case ignored) takes that name's
// value.
void TranslateStringProps(QObject& owner, std::string_view propName, const TTranslationStrings& strings);

// Translates the form (a window or a frame) from the section of the language
// file; with `frames` also the frames the form owns, by the same section.
void TranslateForm(QWidget& form, const std::string& langFile, const std::string& section, bool frames,
                   std::string_view propName);

// The program's own hook: TranslateForm with the program's language file
// (LangFilePath) and the property "Caption". Also the translate hook of the
// plug-in host.
void TranslateFormCaptions(QWidget& form, const std::string& section, bool frames);
