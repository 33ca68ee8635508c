/*
 * Translates windows from a language file in INI format. TranslateForm first gives the components
 * named in the form's section their new texts, then looks up the texts shown at that point in a
 * general table of strings. Both passes walk the object tree and write through SetTextProp, which
 * maps a caption to the right Qt setter. Frames are left out of a form's walk and handled
 * separately, so MarkAsFrame has to be called before the form is translated.
 */
#include "ui/lang/lang_1.h"

#include <QAbstractButton>
#include <QAction>
#include <QDockWidget>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMetaProperty>
#include <QString>
#include <QTabWidget>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <utility>
#include <vector>

#include "core/model/jiv_settings.h"
#include "platform/os/ascii.h"

using platform::forms::IniFile;

namespace {

constexpr char kFrameProperty[] = "brenvoyFrame";
constexpr char kQuote = '\'';

QString ToQString(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Quotes are kept because the readers below treat them differently. A file that cannot be loaded
// acts as an empty one, so the existing texts stay.
IniFile ReadLanguageFile(const std::string& fileName) {
  return IniFile::Load(fileName, IniFile::Quotes::Keep).value_or(IniFile{});
}

// The tab widget that shows the widget as one of its pages, if any.
QTabWidget* PageOwner(const QWidget& widget) {
  // QTabWidget keeps its pages in an inner stacked widget, so the tab widget is the page's
  // grandparent; indexOf then confirms that the widget really is a page.
  QWidget* stack = widget.parentWidget();
  if (stack == nullptr) return nullptr;
  auto* tabs = qobject_cast<QTabWidget*>(stack->parentWidget());
  return tabs != nullptr && tabs->indexOf(const_cast<QWidget*>(&widget)) >= 0 ? tabs : nullptr;
}

// How the "Caption" of one kind of component is read and written.
struct CaptionAccess {
  // Both functions hold plain pointers to the component, so they must not be kept beyond its
  // lifetime.
  std::function<QString()> get;
  std::function<void(const QString&)> set;
};

// The order of the tests matters. A QMenu is also a window, and testing for windows first would
// change its window title instead of the menu title. Kinds without a caption, such as line edits,
// give nullopt, so user input is never overwritten.
std::optional<CaptionAccess> CaptionOf(QObject& component) {
  if (auto* action = qobject_cast<QAction*>(&component))
    return CaptionAccess{[action] { return action->text(); }, [action](const QString& t) { action->setText(t); }};
  auto* widget = qobject_cast<QWidget*>(&component);
  if (widget == nullptr) return std::nullopt;
  if (auto* button = qobject_cast<QAbstractButton*>(widget))
    return CaptionAccess{[button] { return button->text(); }, [button](const QString& t) { button->setText(t); }};
  if (auto* label = qobject_cast<QLabel*>(widget))
    return CaptionAccess{[label] { return label->text(); }, [label](const QString& t) { label->setText(t); }};
  if (auto* group = qobject_cast<QGroupBox*>(widget))
    return CaptionAccess{[group] { return group->title(); }, [group](const QString& t) { group->setTitle(t); }};
  if (auto* menu = qobject_cast<QMenu*>(widget))
    return CaptionAccess{[menu] { return menu->title(); }, [menu](const QString& t) { menu->setTitle(t); }};
  if (QTabWidget* tabs = PageOwner(*widget))
    return CaptionAccess{[tabs, widget] { return tabs->tabText(tabs->indexOf(widget)); },
                         [tabs, widget](const QString& t) { tabs->setTabText(tabs->indexOf(widget), t); }};
  // A docked QDockWidget is not a window, so it has to be named here to have its title translated.
  if (widget->isWindow() || qobject_cast<QDockWidget*>(widget) != nullptr)
    return CaptionAccess{[widget] { return widget->windowTitle(); },
                         [widget](const QString& t) { widget->setWindowTitle(t); }};
  return std::nullopt;
}

// A declared or dynamic Qt property of that name that holds a string.
bool HasStringProperty(const QObject& component, const QByteArray& name) {
  const QMetaObject* meta = component.metaObject();
  const int index = meta->indexOfProperty(name.constData());
  if (index >= 0) {
    const QMetaProperty property = meta->property(index);
    return property.isWritable() && property.metaType().id() == QMetaType::QString;
  }
  // An absent property yields an invalid value, whose type is not QString. This matters because
  // setProperty would otherwise create a new dynamic property under that name.
  return component.property(name.constData()).metaType().id() == QMetaType::QString;
}

// Another window inside the form translates itself; a menu is part of the
// window it belongs to.
bool IsOtherWindow(const QObject& object) {
  const auto* widget = qobject_cast<const QWidget*>(&object);
  return widget != nullptr && widget->isWindow() && qobject_cast<const QMenu*>(widget) == nullptr;
}

// Calls `visit` for every component the owner owns: its descendants, without
// entering frames and other windows (which own their insides themselves).
void ForEachOwned(QObject& owner, const std::function<void(QObject&)>& visit) {
  for (QObject* child : owner.children()) {
    // The frame or window itself is still visited; only its inside is skipped. The loop runs over
    // the live child list, so the visitor must not add or remove children.
    visit(*child);
    if (!IsFrame(*child) && !IsOtherWindow(*child)) ForEachOwned(*child, visit);
  }
}

// The owner itself is not among the candidates. The walk goes on after a hit, but the first match
// is kept.
QObject* FindOwned(QObject& owner, std::string_view name) {
  QObject* found = nullptr;
  // Names are unique within a window, so the first one in creation order is it.
  ForEachOwned(owner, [&](QObject& component) {
    if (found == nullptr && platform::os::EqualsNoCase(component.objectName().toStdString(), name))
      found = &component;
  });
  return found;
}

std::vector<QWidget*> OwnedFrames(QWidget& form) {
  std::vector<QWidget*> frames;
  ForEachOwned(form, [&](QObject& component) {
    // The cast holds because IsFrame accepts widgets only. A frame inside another frame is not
    // found, since the walk does not enter the outer one.
    if (IsFrame(component)) frames.push_back(static_cast<QWidget*>(&component));
  });
  return frames;
}

// A section value written in single quotes loses them, and a doubled single
// quote inside stands for one. Any other value is taken as written.
std::string UnquoteSectionValue(const std::string& value) {
  // The length test keeps a lone quote, which is both first and last character, from being taken
  // for a quoted value.
  if (value.size() < 2 || value.front() != kQuote || value.back() != kQuote) return value;
  std::string inner;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    inner += value[i];
    // 'It''s' gives It's: the second quote of the pair is skipped. The bound leaves out the
    // closing quote, so 'a'' gives a' and no pair is formed with the end.
    if (value[i] == kQuote && i + 2 < value.size() && value[i + 1] == kQuote) ++i;
  }
  return inner;
}

void SetOwnedText(QObject& owner, std::string_view name, std::string_view propName, const std::string& value) {
  if (QObject* component = FindOwned(owner, name)) SetTextProp(*component, propName, value);
}

}  // namespace

// The mark is a dynamic property, so any widget class can serve as a frame; without it IsFrame
// reads false.
void MarkAsFrame(QWidget& frame) { frame.setProperty(kFrameProperty, true); }

bool IsFrame(const QObject& object) {
  return object.isWidgetType() && object.property(kFrameProperty).toBool();
}

// nullopt means that the component has no such text, while an empty string is a text that is
// empty.
std::optional<std::string> GetTextProp(const QObject& component, std::string_view propName) {
  auto& target = const_cast<QObject&>(component);
  if (propName == kCaptionProp) {
    if (auto caption = CaptionOf(target)) return caption->get().toStdString();
    return std::nullopt;
  }
  const QByteArray name(propName.data(), static_cast<qsizetype>(propName.size()));
  if (!HasStringProperty(component, name)) return std::nullopt;
  return component.property(name.constData()).toString().toStdString();
}

// Returns false and changes nothing when the component has no caption or no string property of
// that name.
bool SetTextProp(QObject& component, std::string_view propName, const std::string& value) {
  if (propName == kCaptionProp) {
    auto caption = CaptionOf(component);
    if (!caption) return false;
    caption->set(ToQString(value));
    return true;
  }
  const QByteArray name(propName.data(), static_cast<qsizetype>(propName.size()));
  if (!HasStringProperty(component, name)) return false;
  component.setProperty(name.constData(), ToQString(value));
  return true;
}

// ---------------------------------------------------------------------------

TWoxMemIniFile::TWoxMemIniFile(const std::string& fileName) : ini_(ReadLanguageFile(fileName)) {}

std::string TWoxMemIniFile::ReadString(std::string_view section, std::string_view key,
                                       const std::string& fallback) const {
  std::string value = ini_.ReadString(section, key, fallback);
  // Looser than the section values: an opening quote is enough, so 'abc gives abc, and doubled
  // quotes inside stay doubled. The fallback goes through the same stripping.
  if (value.empty() || value.front() != kQuote) return value;
  value.erase(0, 1);
  if (!value.empty() && value.back() == kQuote) value.pop_back();
  return value;
}

// ---------------------------------------------------------------------------

bool TNoCaseLess::operator()(std::string_view a, std::string_view b) const {
  // Compares as Unicode text, so Ä and ä count as equal, which a byte comparison would miss.
  return QString::compare(ToQString(a), ToQString(b), Qt::CaseInsensitive) < 0;
}

TTranslationStrings ReadTranslationStrings(const IniFile& ini) {
  TTranslationStrings strings;
  constexpr std::string_view kSection = "TranslationStrings";
  for (const auto& entry : ini.SectionEntries(kSection)) {
    // A repeated name reads its first value, as every look-up of the file does.
    const std::string& name = entry.first;
    const std::string value = ini.ReadString(kSection, name, "");
    // An empty value means no translation: the name stays out of the table and the text remains as
    // it is.
    if (value.empty())
      strings.erase(name);
    else
      strings.insert_or_assign(name, value);
  }
  return strings;
}

void TranslateStringProps(QObject& owner, std::string_view propName, const TTranslationStrings& strings) {
  if (strings.empty()) return;
  ForEachOwned(owner, [&](QObject& component) {
    // Leaves out helper objects such as layouts and timers, which may have string properties but
    // show no text.
    const bool translatable = component.isWidgetType() || qobject_cast<QAction*>(&component) != nullptr;
    if (!translatable) return;
    const std::optional<std::string> text = GetTextProp(component, propName);
    if (!text) return;
    // The key is the text shown now, so a component that is already translated is looked up by its
    // translation.
    const auto found = strings.find(*text);
    if (found != strings.end() && !found->second.empty()) SetTextProp(component, propName, found->second);
  });
}

void TranslateForm(QWidget& form, const std::string& langFile, const std::string& section, bool frames,
                   std::string_view propName) {
  const IniFile ini = ReadLanguageFile(langFile);
  const TTranslationStrings strings = ReadTranslationStrings(ini);
  // Collected up front because the walks over the form stop at frames; each frame then gets its
  // own walk.
  const std::vector<QWidget*> ownedFrames = frames ? OwnedFrames(form) : std::vector<QWidget*>{};

  for (const auto& entry : ini.SectionEntries(section)) {
    const std::string& key = entry.first;
    // Read by name and not from the entry, so a repeated key gives its first value each time.
    const std::string rawValue = ini.ReadString(section, key, "");
    if (key == "@") {
      // The title is taken as written, quotes and all.
      if (form.isWindow()) form.setWindowTitle(ToQString(rawValue));
      continue;
    }
    const std::string value = UnquoteSectionValue(rawValue);
    SetOwnedText(form, key, propName, value);
    // Names are unique only within a window or frame, so one key may set a Label1 in the form and
    // another in each frame.
    for (QWidget* frame : ownedFrames) SetOwnedText(*frame, key, propName, value);
  }

  // Runs after the section entries, so a text set by the section is itself replaced when the table
  // has it as a name. The form's own title is not visited here; it changes through the @ key
  // alone.
  TranslateStringProps(form, propName, strings);
  for (QWidget* frame : ownedFrames) TranslateStringProps(*frame, propName, strings);
}

// The file is read again at each call, so a changed LangFilePath takes effect with the next form
// translated.
void TranslateFormCaptions(QWidget& form, const std::string& section, bool frames) {
  TranslateForm(form, LangFilePath, section, frames, kCaptionProp);
}
