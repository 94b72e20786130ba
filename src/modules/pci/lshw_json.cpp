// Strict decoding of the hardware lister's JSON into LshwNode. Kept in one
// translation unit: the JSON library is heavy to compile.
#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "core/text.h"
#include "modules/pci/lshw_node.h"

namespace halvora::pci {
namespace {

using json = nlohmann::json;

// lshw trees are a handful of levels deep; the bound keeps a broken lister
// from driving the recursive decoding below off the stack.
constexpr int kMaxDepth = 1000;

struct DepthExceeded {};

std::string kindOf(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number " + j.dump();
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "value";
  }
}

Error typeError(const json& j, const std::string& path, std::string_view target) {
  return Error("cannot unmarshal " + kindOf(j) + " into lshwNode." + path + " of type " + std::string(target));
}

// The member for a field key: the exact key if present, else one that
// differs only in letter case.
const json* member(const json& obj, const std::string& key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (const auto& [k, v] : obj.items()) {
    if (equalFold(k, key)) return &v;
  }
  return nullptr;
}

std::string join(const std::string& prefix, std::string_view key) {
  return prefix.empty() ? std::string(key) : prefix + "." + std::string(key);
}

Status readString(const json& obj, const std::string& prefix, const char* key, std::string& out) {
  const json* j = member(obj, key);
  if (j == nullptr || j->is_null()) return {};
  if (!j->is_string()) return fail(typeError(*j, join(prefix, key), "string"));
  out = j->get<std::string>();
  return {};
}

Status readInt(const json& obj, const std::string& prefix, const char* key, std::string_view type,
               int64_t& out) {
  const json* j = member(obj, key);
  if (j == nullptr || j->is_null()) return {};
  if (j->is_number_integer() && !j->is_number_unsigned()) {
    out = j->get<int64_t>();
    return {};
  }
  if (j->is_number_unsigned() && j->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(j->get<uint64_t>());
    return {};
  }
  return fail(typeError(*j, join(prefix, key), type));
}

Result<LshwNode> decodeNode(const json& obj, const std::string& prefix) {
  LshwNode node;
  struct StringField {
    const char* key;
    std::string LshwNode::*member;
  };
  static constexpr StringField kStrings[] = {
      {"id", &LshwNode::ID},           {"class", &LshwNode::Class},
      {"businfo", &LshwNode::BusInfo}, {"product", &LshwNode::Product},
      {"vendor", &LshwNode::Vendor},   {"description", &LshwNode::Description},
      {"version", &LshwNode::Version}, {"handle", &LshwNode::Handle},
  };
  for (const auto& f : kStrings) {
    if (auto s = readString(obj, prefix, f.key, node.*(f.member)); !s) return fail(s.error());
  }
  if (auto s = readInt(obj, prefix, "width", "int", node.Width); !s) return fail(s.error());
  if (auto s = readInt(obj, prefix, "clock", "int64", node.Clock); !s) return fail(s.error());

  if (const json* conf = member(obj, "configuration"); conf != nullptr && !conf->is_null()) {
    std::string path = join(prefix, "configuration");
    if (!conf->is_object()) return fail(typeError(*conf, path, "map of strings"));
    std::map<std::string, std::string> entries;
    for (const auto& [k, v] : conf->items()) {
      if (v.is_null()) {
        entries[k] = "";
      } else if (v.is_string()) {
        entries[k] = v.get<std::string>();
      } else {
        return fail(typeError(v, path, "string"));
      }
    }
    node.Configuration = std::move(entries);
  }

  if (const json* caps = member(obj, "capabilities"); caps != nullptr && !caps->is_null()) {
    if (!caps->is_object()) return fail(typeError(*caps, join(prefix, "capabilities"), "map"));
    for (const auto& [k, v] : caps->items()) node.Capabilities.push_back(k);
  }

  if (const json* children = member(obj, "children"); children != nullptr && !children->is_null()) {
    std::string path = join(prefix, "children");
    if (!children->is_array()) return fail(typeError(*children, path, "list of nodes"));
    node.Children.reserve(children->size());
    for (const json& child : *children) {
      if (child.is_null()) {
        node.Children.emplace_back();
        continue;
      }
      if (!child.is_object()) return fail(typeError(child, path, "lshwNode"));
      auto decoded = decodeNode(child, path);
      if (!decoded) return fail(decoded.error());
      node.Children.push_back(std::move(*decoded));
    }
  }
  return node;
}

}  // namespace

Result<LshwNode> parseLshwJson(std::string_view text) {
  std::string clean = toValidUtf8(text);
  json root;
  try {
    root = json::parse(clean.begin(), clean.end(), [](int depth, json::parse_event_t, json&) {
      if (depth > kMaxDepth) throw DepthExceeded{};
      return true;
    });
  } catch (const DepthExceeded&) {
    return fail("exceeded max depth");
  } catch (const json::parse_error& e) {
    std::string what = e.what();
    if (what.find("unexpected end of input") != std::string::npos) return fail("unexpected end of JSON input");
    auto pos = what.find("] ");
    return fail("invalid JSON: " + (pos == std::string::npos ? what : what.substr(pos + 2)));
  } catch (const std::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
  if (!root.is_object()) return fail("cannot unmarshal " + kindOf(root) + " into lshwNode");
  return decodeNode(root, "");
}

}  // namespace halvora::pci
