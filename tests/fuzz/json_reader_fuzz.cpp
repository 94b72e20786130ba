// The JSON reader against the parser's own document form, read the way the
// agent always read JSON: the same values, integer kinds and error texts,
// the depth and value bounds where the document goes beyond them, and work
// that grows with the text.
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <limits>
#include <string>

#include "core/json.h"
#include "fuzz/fuzz_target.h"

using namespace halvora;

namespace {

using json = nlohmann::json;

Value reference(const json& j, bool doubles) {
  switch (j.type()) {
    case json::value_t::boolean: return Value(j.get<bool>());
    case json::value_t::number_integer: {
      const auto i = j.get<int64_t>();
      return doubles ? Value(static_cast<double>(i)) : Value(static_cast<long long>(i));
    }
    case json::value_t::number_unsigned: {
      const auto u = j.get<uint64_t>();
      if (doubles) return Value(static_cast<double>(u));
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Value(static_cast<long long>(u));
      return Value(static_cast<unsigned long long>(u));
    }
    case json::value_t::number_float: return Value(j.get<double>());
    case json::value_t::string: return Value(j.get<std::string>());
    case json::value_t::array: {
      ValueList l;
      for (const auto& e : j) l.push_back(reference(e, doubles));
      return Value(std::move(l));
    }
    case json::value_t::object: {
      ValueMap m;
      for (const auto& [k, e] : j.items()) m.insert_or_assign(k, reference(e, doubles));
      return Value(std::move(m));
    }
    default: return Value();
  }
}

// Whether a value sits inside kMaxJsonDepth or more containers.
bool tooDeep(const json& j, int level) {
  if (level >= kMaxJsonDepth) return true;
  if (!j.is_structured()) return false;
  for (const auto& e : j) {
    if (tooDeep(e, level + 1)) return true;
  }
  return false;
}

void check(std::string_view text, JsonNumbers numbers) {
  auto ours = parseJson(text, numbers);
  const JsonReadWork work = lastJsonReadWork();
  // Every event consumes at least one byte of the text.
  if (work.events > text.size() || work.moves > work.events) std::abort();

  json doc;
  std::string refError;
  try {
    doc = json::parse(text.begin(), text.end());
  } catch (const json::parse_error& e) {
    const std::string what = e.what();
    const auto pos = what.find("] ");
    refError = what.find("unexpected end of input") != std::string::npos
                   ? "unexpected end of JSON input"
                   : "invalid JSON: " + (pos == std::string::npos ? what : what.substr(pos + 2));
  } catch (const std::exception& e) {
    refError = std::string("invalid JSON: ") + e.what();
  }

  if (ours) {
    if (!refError.empty() || tooDeep(doc, 0)) std::abort();
    if (*ours != reference(doc, numbers == JsonNumbers::AllDoubles)) std::abort();
    return;
  }
  const std::string& message = ours.error().message();
  if (message == "exceeded max depth of 512") {
    // Stopped at the first value too deep, before any later syntax error.
    if (refError.empty() && !tooDeep(doc, 0)) std::abort();
  } else if (message == "json: more than 1048576 values") {
    if (text.size() <= kMaxJsonValues) std::abort();
  } else if (message != refError) {
    std::abort();
  }
}

}  // namespace

HALVORA_FUZZ_TARGET(json_reader) {
  fuzz::silenceOutput();
  const auto text = fuzz::asText(data, size);
  check(text, JsonNumbers::Typed);
  check(text, JsonNumbers::AllDoubles);
  return 0;
}
