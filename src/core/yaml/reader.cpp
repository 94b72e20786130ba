#include "core/yaml/reader.h"

#include <fmt/format.h>

#include "core/yaml/node.h"

namespace halvora::yaml {
namespace {

Value toValue(const YAML::Node& n) {
  if (!n.IsDefined() || n.IsNull()) return Value();
  if (n.IsMap()) {
    ValueMap m;
    for (const auto& kv : n) m.insert_or_assign(kv.first.Scalar(), toValue(kv.second));
    return Value(std::move(m));
  }
  if (n.IsSequence()) {
    ValueList l;
    for (const auto& e : n) l.push_back(toValue(e));
    return Value(std::move(l));
  }
  Resolved r = resolveNode(n);
  switch (r.kind) {
    case Resolved::Null: return Value();
    case Resolved::Bool: return Value(r.b);
    case Resolved::Int: return Value(static_cast<long long>(r.i));
    case Resolved::Uint: return Value(static_cast<unsigned long long>(r.u));
    case Resolved::Float: return Value(r.d);
    case Resolved::Timestamp:
    case Resolved::String: return Value(n.Scalar());
  }
  return Value(n.Scalar());
}

Result<YAML::Node> load(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
}

}  // namespace

Result<Value> parseYaml(std::string_view text) {
  auto node = load(text);
  if (!node) return fail(node.error());
  return toValue(*node);
}

Result<ValueMap> parseYamlMapping(std::string_view text) {
  auto node = load(text);
  if (!node) return fail(node.error());
  const YAML::Node& n = *node;
  if (!n.IsDefined() || n.IsNull()) return ValueMap{};
  if (!n.IsMap()) {
    return fail(fmt::format("yaml: unmarshal errors:\n  line {}: cannot unmarshal {} into a mapping", lineOf(n),
                            describe(n)));
  }
  return toValue(n).asMap();
}

}  // namespace halvora::yaml
