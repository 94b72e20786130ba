/*
 * Parses the lister's JSON text into a tree of LshwNode and supplies the decoding of an object
 * into its keys alone.
 */
#include "core/json.h"
#include "core/text.h"
#include "modules/pci/lshw_node.h"

namespace halvora::pci {

bool decodeInto(const Value& v, MapKeys& out, record_detail::Decoder& d) {
  // A null leaves out untouched, while a map replaces its content.
  if (v.isNull()) return true;
  if (!v.isMap()) return d.mismatch(v, "map");
  out.clear();
  for (const auto& [key, ignored] : v.asMap()) out.push_back(key);
  return true;
}

Result<LshwNode> parseLshwJson(std::string_view text) {
  // Made valid UTF-8 first, so stray bytes in hardware strings do not reach the parser.
  auto root = parseJson(toValidUtf8(text));
  if (!root) return fail(root.error());
  LshwNode node;
  if (!root->isMap()) return fail("cannot unmarshal " + record_detail::kindName(*root) + " into lshwNode");
  if (auto st = fromValue(*root, node, kJsonDocument); !st) return fail(st.error());
  return node;
}

}  // namespace halvora::pci
