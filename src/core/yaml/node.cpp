/*
 * Answers what a yaml-cpp node means: its type, its text, and how an error message names it. An
 * explicit tag is looked at before the text, and shortTag and describe build on resolveNode, so
 * messages name the type that decoding saw.
 */
#include "core/yaml/node.h"

namespace halvora::yaml {

namespace {
constexpr std::string_view kBinaryTag = "tag:yaml.org,2002:binary";
}  // namespace

Resolved resolveNode(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  const std::string& text = n.Scalar();
  // yaml-cpp tags a quoted scalar "!" and a plain one "?", so "12" in quotes stays a string while
  // a bare 12 becomes an integer.
  if (tag == "!" || tag == "tag:yaml.org,2002:str" || tag == kBinaryTag) return Resolved{};
  if (tag == "?" || tag.empty()) return resolvePlain(text);
  Resolved r = resolvePlain(text);
  if (tag == "tag:yaml.org,2002:null") r.kind = Resolved::Null;
  return r;
}

Result<std::string> scalarString(const YAML::Node& n) {
  if (n.Tag() != kBinaryTag) return n.Scalar();
  // The writer stores text that is not UTF-8 this way; read it back as the
  // same bytes.
  std::string encoded;
  for (char c : n.Scalar()) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') encoded.push_back(c);
  }
  auto bytes = YAML::DecodeBase64(encoded);
  // DecodeBase64 signals bad input only by an empty result; an empty scalar is still a valid empty
  // string.
  if (bytes.empty() && !encoded.empty()) return fail("yaml: !!binary value contains invalid base64 data");
  return std::string(bytes.begin(), bytes.end());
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
  // Counted in bytes: 11 letters "abcdefghijk" become "abcdefg...".
  if (v.size() > 10) v = v.substr(0, 7) + "...";
  return tag + " `" + v + "`";
}

int lineOf(const YAML::Node& n) { return n.Mark().line + 1; }

}  // namespace halvora::yaml
