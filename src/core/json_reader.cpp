// Reading JSON text into Values, through the parser's event interface.
//
// The events build the Values directly: members of open arrays and objects
// wait on one stack and move into their list or map once, when it closes, so
// the work grows with the input. (The parser's callback form rescans the
// enclosing container at every object end: quadratic on many small objects.)
#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "core/json.h"

namespace halvora {
namespace {

thread_local JsonReadWork lastWork;

class ValueBuilder {
 public:
  using json = nlohmann::json;
  enum class Stop { None, TooDeep, TooMany, Syntax };

  explicit ValueBuilder(JsonNumbers numbers) : doubles_(numbers == JsonNumbers::AllDoubles) {}

  bool null() { return scalar(Value()); }
  bool boolean(bool b) { return scalar(Value(b)); }
  bool number_integer(json::number_integer_t i) {
    return scalar(doubles_ ? Value(static_cast<double>(i)) : Value(static_cast<long long>(i)));
  }
  bool number_unsigned(json::number_unsigned_t u) {
    if (doubles_) return scalar(Value(static_cast<double>(u)));
    // Unsigned only when the value fits no signed integer.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return scalar(Value(static_cast<long long>(u)));
    return scalar(Value(static_cast<unsigned long long>(u)));
  }
  bool number_float(json::number_float_t d, const json::string_t&) { return scalar(Value(d)); }
  bool string(json::string_t& s) { return scalar(Value(std::move(s))); }
  bool binary(json::binary_t&) { return true; }  // JSON text holds none

  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) { return open(); }

  bool key(json::string_t& k) {
    ++work_.events;
    // A member name sits one level inside its object.
    if (!withinDepth()) return false;
    keys_.push_back(std::move(k));
    return true;
  }

  bool end_array() {
    ++work_.events;
    const Frame f = frames_.back();
    frames_.pop_back();
    ValueList list;
    list.reserve(pending_.size() - f.values);
    for (size_t i = f.values; i < pending_.size(); ++i) list.push_back(std::move(pending_[i]));
    work_.moves += list.size();
    pending_.resize(f.values);
    place(Value(std::move(list)));
    return true;
  }

  bool end_object() {
    ++work_.events;
    const Frame f = frames_.back();
    frames_.pop_back();
    ValueMap::Entries entries;
    entries.reserve(pending_.size() - f.values);
    for (size_t i = f.values, k = f.keys; i < pending_.size(); ++i, ++k) {
      entries.emplace_back(std::move(keys_[k]), std::move(pending_[i]));
    }
    work_.moves += entries.size();
    pending_.resize(f.values);
    keys_.resize(f.keys);
    // Of repeated member names the last one counts.
    place(Value(ValueMap::fromPairs(std::move(entries), ValueMap::Repeated::KeepLast)));
    return true;
  }

  // Syntax errors arrive as parse_error, numbers beyond a double as
  // out_of_range; their texts stay as the parser words them.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    stop_ = Stop::Syntax;
    const std::string what = e.what();
    if constexpr (std::is_same_v<Exception, nlohmann::json::parse_error>) {
      if (what.find("unexpected end of input") != std::string::npos) {
        syntax_ = "unexpected end of JSON input";
        return false;
      }
      const auto pos = what.find("] ");
      syntax_ = "invalid JSON: " + (pos == std::string::npos ? what : what.substr(pos + 2));
    } else {
      syntax_ = "invalid JSON: " + what;
    }
    return false;
  }

  Stop stop() const { return stop_; }
  const std::string& syntax() const { return syntax_; }
  Value& root() { return root_; }
  const JsonReadWork& work() const { return work_; }

 private:
  struct Frame {
    size_t values;  // where its members start on pending_
    size_t keys;    // and their names on keys_ (objects)
  };

  // Depth counts from 0 at the outermost value: a value (or member name)
  // inside kMaxJsonDepth open containers is one too deep.
  bool withinDepth() {
    if (frames_.size() < static_cast<size_t>(kMaxJsonDepth)) return true;
    stop_ = Stop::TooDeep;
    return false;
  }

  // Every scalar, array and object counts; member names do not.
  bool counted() {
    if (!withinDepth()) return false;
    if (++values_ <= kMaxJsonValues) return true;
    stop_ = Stop::TooMany;
    return false;
  }

  bool open() {
    ++work_.events;
    if (!counted()) return false;
    frames_.push_back(Frame{pending_.size(), keys_.size()});
    return true;
  }

  bool scalar(Value v) {
    ++work_.events;
    if (!counted()) return false;
    place(std::move(v));
    return true;
  }

  void place(Value v) {
    ++work_.moves;
    if (frames_.empty()) {
      root_ = std::move(v);
    } else {
      pending_.push_back(std::move(v));
    }
  }

  const bool doubles_;
  Stop stop_ = Stop::None;
  std::string syntax_;
  size_t values_ = 0;
  std::vector<Frame> frames_;
  std::vector<Value> pending_;     // members of the open containers, in order
  std::vector<std::string> keys_;  // names of the open objects' members
  Value root_;
  JsonReadWork work_;
};

}  // namespace

JsonReadWork lastJsonReadWork() { return lastWork; }

Result<Value> parseJson(std::string_view text, JsonNumbers numbers) {
  ValueBuilder builder(numbers);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    lastWork = builder.work();
    return fail(std::string("invalid JSON: ") + e.what());
  }
  lastWork = builder.work();
  if (ok) return std::move(builder.root());
  switch (builder.stop()) {
    case ValueBuilder::Stop::TooDeep: return fail("exceeded max depth of " + std::to_string(kMaxJsonDepth));
    case ValueBuilder::Stop::TooMany: return fail("json: more than " + std::to_string(kMaxJsonValues) + " values");
    case ValueBuilder::Stop::Syntax: return fail(builder.syntax());
    case ValueBuilder::Stop::None: break;
  }
  return fail("invalid JSON: stopped without a reason");
}

}  // namespace halvora
