/*
 * Turns YAML text into Values in two steps: yaml-cpp builds a node tree, then a recursive walk
 * converts it. The size limit applies before parsing, the node and depth limits during the walk.
 * The walk shares one node count and one stack of open collections, so each document gets a
 * Converter of its own.
 */
#include "core/yaml/reader.h"

#include <fmt/format.h>

#include <vector>

#include "core/yaml/node.h"

namespace halvora::yaml {
namespace {

// Converts nodes into Values within the bounds.
class Converter {
 public:
  Result<Value> convert(const YAML::Node& n) {
    // Counts visits, not distinct nodes: a list reached through three aliases is counted, with its
    // items, three times.
    if (++nodes_ > kMaxYamlNodes) {
      return fail(fmt::format("yaml: more than {} values after expanding aliases", kMaxYamlNodes));
    }
    if (!n.IsDefined() || n.IsNull()) return Value();
    if (n.IsMap() || n.IsSequence()) return collection(n);
    Resolved r = resolveNode(n);
    switch (r.kind) {
      case Resolved::Null: return Value();
      case Resolved::Bool: return Value(r.b);
      case Resolved::Int: return Value(static_cast<long long>(r.i));
      case Resolved::Uint: return Value(static_cast<unsigned long long>(r.u));
      case Resolved::Float: return Value(r.d);
      // Timestamps take the string path, so a date keeps its spelling from the document.
      case Resolved::Timestamp:
      case Resolved::String: break;
    }
    auto text = scalarString(n);
    if (!text) return fail(text.error());
    return Value(std::move(*text));
  }

 private:
  Result<Value> collection(const YAML::Node& n) {
    if (static_cast<int>(ancestors_.size()) >= kMaxYamlDepth) {
      return fail(fmt::format("yaml: nesting deeper than {} levels", kMaxYamlDepth));
    }
    // Only collections still open are compared, by identity. Two aliases to the same list side by
    // side are fine; a list met again inside itself would recurse until the depth limit.
    for (const auto& a : ancestors_) {
      if (a.is(n)) return fail("yaml: alias refers to itself");
    }
    ancestors_.push_back(n);
    Result<Value> out = n.IsMap() ? map(n) : list(n);
    // Reached on failure too, since errors come back as results, so the stack holds just the path
    // to the current node.
    ancestors_.pop_back();
    return out;
  }

  Result<Value> map(const YAML::Node& n) {
    ValueMap::Entries entries;
    for (const auto& kv : n) {
      auto v = convert(kv.second);
      if (!v) return v;
      entries.emplace_back(kv.first.Scalar(), std::move(*v));
    }
    // Keys come in document order; a repeated key: the last one wins.
    return Value(ValueMap::fromPairs(std::move(entries), ValueMap::Repeated::KeepLast));
  }

  Result<Value> list(const YAML::Node& n) {
    ValueList l;
    for (const auto& e : n) {
      auto v = convert(e);
      if (!v) return v;
      l.push_back(std::move(*v));
    }
    return Value(std::move(l));
  }

  size_t nodes_ = 0;
  std::vector<YAML::Node> ancestors_;
};

}  // namespace

Result<YAML::Node> loadYamlNode(std::string_view text) {
  if (text.size() > kMaxYamlBytes) return fail(fmt::format("yaml: document larger than {} bytes", kMaxYamlBytes));
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines from 0.
    return fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
}

Result<Value> parseYaml(std::string_view text) {
  auto node = loadYamlNode(text);
  if (!node) return fail(node.error());
  return Converter().convert(*node);
}

Result<ValueMap> parseYamlMapping(std::string_view text) {
  auto node = loadYamlNode(text);
  if (!node) return fail(node.error());
  const YAML::Node& n = *node;
  if (!n.IsDefined() || n.IsNull()) return ValueMap{};
  if (!n.IsMap()) {
    return fail(fmt::format("yaml: unmarshal errors:\n  line {}: cannot unmarshal {} into a mapping", lineOf(n),
                            describe(n)));
  }
  auto v = Converter().convert(n);
  if (!v) return fail(v.error());
  // asMap needs a map here; the IsMap check above makes sure of it.
  return std::move(v->asMap());
}

}  // namespace halvora::yaml
