// Decoding a YAML node into records by their YAML keys, the way a
// configuration file is read:
// - keys the record does not have are ignored; absent keys keep their values;
// - a null value empties a list, map or optional but leaves a text, number
//   or boolean as it was;
// - a text field takes the text of any scalar; booleans also accept y/yes/on
//   and n/no/off; integers accept floats that fit (cut to whole numbers);
// - a value of the wrong kind is reported ("line 3: cannot unmarshal !!str
//   `abc` into integer") and decoding goes on with the rest.
// Include only in .cpp files (yaml-cpp).
#pragma once

#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/record.h"
#include "core/yaml/node.h"
#include "core/yaml/reader.h"

namespace halvora::yaml {

// The errors of one decoding, and its budget of nodes: aliases let a small
// document name the same large node again and again, so every node visited
// counts, and decoding stops once the budget is spent.
class DecodeErrors {
 public:
  void push_back(std::string e) { errors_.push_back(std::move(e)); }
  size_t size() const { return errors_.size(); }
  bool empty() const { return errors_.empty(); }
  auto begin() const { return errors_.begin(); }
  auto end() const { return errors_.end(); }

  // False once more than kMaxYamlNodes nodes were visited (noted once).
  bool spend() {
    if (++visited_ <= kMaxYamlNodes) return true;
    if (visited_ == kMaxYamlNodes + 1) {
      errors_.push_back(fmt::format("more than {} values after expanding aliases", kMaxYamlNodes));
    }
    return false;
  }

 private:
  std::vector<std::string> errors_;
  size_t visited_ = 0;
};

inline void typeError(const YAML::Node& n, std::string_view target, DecodeErrors& errs) {
  errs.push_back(fmt::format("line {}: cannot unmarshal {} into {}", lineOf(n), describe(n), target));
}

inline bool isNullNode(const YAML::Node& n) {
  return !n.IsDefined() || n.IsNull() || (n.IsScalar() && resolveNode(n).kind == Resolved::Null);
}

inline void decodeNode(const YAML::Node& n, std::string& out, DecodeErrors& errs) {
  if (isNullNode(n)) return;
  if (!n.IsScalar()) return typeError(n, "string", errs);
  auto text = scalarString(n);
  if (!text) return errs.push_back(fmt::format("line {}: {}", lineOf(n), text.error().message()));
  out = std::move(*text);
}

inline void decodeNode(const YAML::Node& n, bool& out, DecodeErrors& errs) {
  if (isNullNode(n)) return;
  if (n.IsScalar()) {
    Resolved r = resolveNode(n);
    if (r.kind == Resolved::Bool) {
      out = r.b;
      return;
    }
    if (r.kind == Resolved::String) {
      const std::string& s = n.Scalar();
      for (const char* t : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
        if (s == t) {
          out = true;
          return;
        }
      }
      for (const char* f : {"n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
        if (s == f) {
          out = false;
          return;
        }
      }
    }
  }
  typeError(n, "bool", errs);
}

inline void decodeNode(const YAML::Node& n, int64_t& out, DecodeErrors& errs) {
  if (isNullNode(n)) return;
  if (n.IsScalar()) {
    Resolved r = resolveNode(n);
    switch (r.kind) {
      case Resolved::Int: out = r.i; return;
      case Resolved::Uint:
        if (r.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          out = static_cast<int64_t>(r.u);
          return;
        }
        break;
      case Resolved::Float:
        if (std::isfinite(r.d) && r.d < 9.2233720368547758e18 && r.d >= -9.2233720368547758e18) {
          out = static_cast<int64_t>(r.d);
          return;
        }
        break;
      default: break;
    }
  }
  typeError(n, "integer", errs);
}

template <class T>
void decodeNode(const YAML::Node& n, std::vector<T>& out, DecodeErrors& errs);
template <class T>
void decodeNode(const YAML::Node& n, std::map<std::string, T>& out, DecodeErrors& errs);
template <class T>
void decodeNode(const YAML::Node& n, std::optional<T>& out, DecodeErrors& errs);
template <IsRecord T>
void decodeNode(const YAML::Node& n, T& out, DecodeErrors& errs);

template <class T>
void decodeNode(const YAML::Node& n, std::vector<T>& out, DecodeErrors& errs) {
  if (isNullNode(n)) {
    out.clear();
    return;
  }
  if (!n.IsSequence()) return typeError(n, "list", errs);
  std::vector<T> items;
  for (const auto& e : n) {
    if (!errs.spend()) return;
    T item{};
    decodeNode(e, item, errs);
    items.push_back(std::move(item));
  }
  out = std::move(items);
}

template <class T>
void decodeNode(const YAML::Node& n, std::map<std::string, T>& out, DecodeErrors& errs) {
  if (isNullNode(n)) {
    out.clear();
    return;
  }
  if (!n.IsMap()) return typeError(n, "map", errs);
  for (const auto& kv : n) {
    if (!errs.spend()) return;
    T item{};
    decodeNode(kv.second, item, errs);
    out[kv.first.Scalar()] = std::move(item);
  }
}

template <class T>
void decodeNode(const YAML::Node& n, std::optional<T>& out, DecodeErrors& errs) {
  if (isNullNode(n)) {
    out.reset();
    return;
  }
  T item = out.value_or(T{});
  size_t before = errs.size();
  decodeNode(n, item, errs);
  if (errs.size() == before) out = std::move(item);
}

template <IsRecord T>
void decodeNode(const YAML::Node& n, T& out, DecodeErrors& errs) {
  if (isNullNode(n)) return;
  const auto& d = halvoraRecord(&out);
  if (!n.IsMap()) return typeError(n, d.name, errs);
  for (const auto& kv : n) {
    if (!errs.spend()) return;
    const std::string& key = kv.first.Scalar();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                std::string yamlKey(f.yamlKey.empty() ? f.name : f.yamlKey);
                if (f.yamlKey.empty()) {
                  for (auto& c : yamlKey) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                }
                if (key == yamlKey) decodeNode(kv.second, out.*(f.member), errs);
              }(),
              ...);
        },
        d.fields);
  }
}

}  // namespace halvora::yaml
