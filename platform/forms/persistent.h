#pragma once
// The settings classes describe their stored keys to a PropertyVisitor, in the
// order the settings file lists them. The same description serves the
// component-text writer, the reader and the property copy, so a key is named
// in exactly one place.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::forms {

class PropertyVisitor;

// An object whose published properties are settings keys.
class Persistent {
 public:
  virtual ~Persistent() = default;
  // The class name written in the file header ("TPelmorIni").
  virtual std::string_view ClassName() const = 0;
  // Visits every stored key in file order, base class keys first.
  virtual void Publish(PropertyVisitor& visitor) = 0;
  // Called once after a file has been read into the object.
  virtual void Loaded() {}
};

// A collection of Persistent items ("BOutputs = < item ... end >").
class PersistentCollection {
 public:
  virtual ~PersistentCollection() = default;
  virtual std::size_t Count() const = 0;
  virtual Persistent& ItemAt(std::size_t index) = 0;
  // Appends a new item built by its constructor and returns it.
  virtual Persistent& AddItem() = 0;
  virtual void ClearItems() = 0;
};

// How a key is written.
struct KeyRule {
  // A declared default: the key is written only when its value differs.
  // Texts without a declared default are written when not empty, or when
  // they differ from a non-empty constructor value (so an emptied text
  // survives a restart).
  std::optional<std::int64_t> declaredDefault;
  // Constructor value of a text key (see above).
  std::string_view textConstructorValue;
  // A password: stored protected for the current user; plain values still read.
  bool secret = false;
};

class PropertyVisitor {
 public:
  virtual ~PropertyVisitor() = default;
  virtual void Bool(std::string_view key, bool& value, const KeyRule& rule = {}) = 0;
  virtual void Int(std::string_view key, std::int32_t& value, const KeyRule& rule = {}) = 0;
  virtual void Int64(std::string_view key, std::int64_t& value, const KeyRule& rule = {}) = 0;
  // 64-bit and 32-bit floats; written only when not 0.
  virtual void Double(std::string_view key, double& value, const KeyRule& rule = {}) = 0;
  virtual void Single(std::string_view key, float& value, const KeyRule& rule = {}) = 0;
  // A UTF-8 text.
  virtual void Text(std::string_view key, std::string& value, const KeyRule& rule = {}) = 0;
  // An enumeration written by its identifier; names[i] is the identifier of value i.
  virtual void Enum(std::string_view key, std::int32_t& value,
                    std::span<const std::string_view> names, const KeyRule& rule = {}) = 0;
  // A list of texts, written as "<key>.Strings = ( ... )" when not empty.
  virtual void Strings(std::string_view key, std::vector<std::string>& value) = 0;
  virtual void Collection(std::string_view key, PersistentCollection& value) = 0;
};

}  // namespace platform::forms
