// Reading JSON text into Values, through the parser's event interface.
//
// The events build the Values directly: each value moves once, into the list
// or map of the container it sits in (held open on a stack until its end), so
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

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }

  bool key(json::string_t& k) {
    ++work_.events;
    // A member name sits one level inside its object.
    if (!withinDepth()) return false;
    frames_.back().key = std::move(k);
    return true;
  }

  bool end_array() {
    ++work_.events;
    Value list(std::move(frames_.back().list));
    frames_.pop_back();
    place(std::move(list));
    return true;
  }

  bool end_object() {
    ++work_.events;
    // Of repeated member names the last one counts.
    Value map(ValueMap::fromPairs(std::move(frames_.back().members), ValueMap::Repeated::KeepLast));
    frames_.pop_back();
    place(std::move(map));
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
  // An open array or object.
  struct Frame {
    bool object = false;
    ValueList list;
    ValueMap::Entries members;
    std::string key;  // of the member whose value comes next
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

  bool open(bool object) {
    ++work_.events;
    if (!counted()) return false;
    frames_.emplace_back().object = object;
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
      return;
    }
    Frame& f = frames_.back();
    if (f.object) {
      f.members.emplace_back(std::move(f.key), std::move(v));
    } else {
      f.list.push_back(std::move(v));
    }
  }

  const bool doubles_;
  Stop stop_ = Stop::None;
  std::string syntax_;
  size_t values_ = 0;
  std::vector<Frame> frames_;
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
