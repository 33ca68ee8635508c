#include "core/util/wox_utils.h"

#include <stdexcept>
#include <variant>
#include <vector>

namespace {

using platform::forms::KeyRule;
using platform::forms::PersistentCollection;
using platform::forms::PropertyVisitor;

// ---------------------------------------------------------------------------
// Property copy: one pass records the source's plain values in publish order,
// a second pass hands them to the destination in the same order.

using PlainValue = std::variant<bool, std::int32_t, std::int64_t, double, float, std::string>;

class RecordingVisitor final : public PropertyVisitor {
 public:
  std::vector<PlainValue> values;

  void Bool(std::string_view, bool& value, const KeyRule&) override { values.emplace_back(value); }
  void Int(std::string_view, std::int32_t& value, const KeyRule&) override {
    values.emplace_back(value);
  }
  void Int64(std::string_view, std::int64_t& value, const KeyRule&) override {
    values.emplace_back(value);
  }
  void Double(std::string_view, double& value, const KeyRule&) override {
    values.emplace_back(value);
  }
  void Single(std::string_view, float& value, const KeyRule&) override {
    values.emplace_back(value);
  }
  void Text(std::string_view, std::string& value, const KeyRule&) override {
    values.emplace_back(value);
  }
  void Enum(std::string_view, std::int32_t& value, std::span<const std::string_view>,
            const KeyRule&) override {
    values.emplace_back(value);
  }
  void Strings(std::string_view, std::vector<std::string>&) override {}
  void Collection(std::string_view, PersistentCollection&) override {}
};

class ReplayVisitor final : public PropertyVisitor {
 public:
  explicit ReplayVisitor(std::vector<PlainValue>& values) : values_(values) {}

  void Bool(std::string_view, bool& value, const KeyRule&) override { Take(value); }
  void Int(std::string_view, std::int32_t& value, const KeyRule&) override { Take(value); }
  void Int64(std::string_view, std::int64_t& value, const KeyRule&) override { Take(value); }
  void Double(std::string_view, double& value, const KeyRule&) override { Take(value); }
  void Single(std::string_view, float& value, const KeyRule&) override { Take(value); }
  void Text(std::string_view, std::string& value, const KeyRule&) override { Take(value); }
  void Enum(std::string_view, std::int32_t& value, std::span<const std::string_view>,
            const KeyRule&) override {
    Take(value);
  }
  void Strings(std::string_view, std::vector<std::string>&) override {}
  void Collection(std::string_view, PersistentCollection&) override {}

 private:
  template <class T>
  void Take(T& value) {
    if (next_ >= values_.size()) throw std::logic_error("TCopyObject: classes differ");
    value = std::get<T>(std::move(values_[next_++]));
  }

  std::vector<PlainValue>& values_;
  std::size_t next_ = 0;
};

}  // namespace

void TCopyObject::CopyPublished(platform::forms::Persistent& source,
                                platform::forms::Persistent& dest) {
  if (&source == &dest) return;
  RecordingVisitor recorder;
  source.Publish(recorder);
  ReplayVisitor replay(recorder.values);
  dest.Publish(replay);
}

void TCopyObject::Copy(const TBroadcastOutput& source, TBroadcastOutput& dest) {
  CopyPublished(const_cast<TBroadcastOutput&>(source), dest);
  dest.Listeners(source.Listeners());
  dest.PeakListeners(source.PeakListeners());
}
