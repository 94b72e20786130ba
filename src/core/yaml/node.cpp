#include "core/yaml/node.h"

namespace halvora::yaml {

Resolved resolveNode(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  const std::string& text = n.Scalar();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return Resolved{};
  if (tag == "?" || tag.empty()) return resolvePlain(text);
  Resolved r = resolvePlain(text);
  if (tag == "tag:yaml.org,2002:null") r.kind = Resolved::Null;
  return r;
}

std::string shortTag(const YAML::Node& n) {
  if (n.IsMap()) return "!!map";
  if (n.IsSequence()) return "!!seq";
  if (n.IsNull()) return "!!null";
  switch (resolveNode(n).kind) {
    case Resolved::Null: return "!!null";
    case Resolved::Bool: return "!!bool";
    case Resolved::Int:
    case Resolved::Uint: return "!!int";
    case Resolved::Float: return "!!float";
    case Resolved::Timestamp: return "!!timestamp";
    case Resolved::String: return "!!str";
  }
  return "!!str";
}

std::string describe(const YAML::Node& n) {
  std::string tag = shortTag(n);
  if (!n.IsScalar()) return tag;
  std::string v = n.Scalar();
  if (v.size() > 10) v = v.substr(0, 7) + "...";
  return tag + " `" + v + "`";
}

int lineOf(const YAML::Node& n) { return n.Mark().line + 1; }

}  // namespace halvora::yaml
