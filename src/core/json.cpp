/*
 * Turns a Value tree into JSON text and supplies the string, number and base64 forms it is built
 * from. toJson starts a Writer at depth 0; its write picks the form by kind and calls itself for
 * nested values, directly for list elements and through member for map entries and record fields.
 * Everything is appended to one string, and the first failure is passed up through the recursion,
 * so toJson returns the error and drops the partial text.
 */
#include "core/json.h"

#include <array>

#include <charconv>
#include <cmath>

#include "core/text.h"
#include "core/timefmt.h"

namespace halvora {
namespace {

const char kHex[] = "0123456789abcdef";

// Printable ASCII that is written as it is.
constexpr bool isPlain(unsigned c) {
  // Bytes from 0x80 up are not plain, which sends multi-byte UTF-8 through appendRunes, where
  // invalid bytes are replaced.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = isPlain(c);
  return t;
}();
// The unsigned parameter keeps the index within 0 to 255; a signed char from 0x80 up would index
// below the table.
inline bool plainByte(unsigned char c) { return kPlain[c]; }

void appendRunes(std::string& out, std::string_view s) {
  forEachRune(s, [&](char32_t r, bool valid, std::string_view bytes) {
    if (!valid) {
      out += "\\ufffd";
      return;
    }
    switch (r) {
      case '"': out += "\\\""; return;
      case '\\': out += "\\\\"; return;
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      case '\b': out += "\\b"; return;
      case '\f': out += "\\f"; return;
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029:
        break;
      default:
        if (r >= 0x20) {
          out.append(bytes);
          return;
        }
    }
    out += "\\u";
    out.push_back(kHex[(r >> 12) & 0xF]);
    out.push_back(kHex[(r >> 8) & 0xF]);
    out.push_back(kHex[(r >> 4) & 0xF]);
    out.push_back(kHex[r & 0xF]);
  });
}

}  // namespace

// Runs of plain ASCII are copied whole; only the rest goes rune by rune.
void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && plainByte(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    if (run == s.size()) break;
    // s[run] is already known not to be plain, so the search starts one further on. All bytes of a
    // multi-byte character are non-plain, so a valid one is not split between two appendRunes
    // calls.
    size_t end = run + 1;
    while (end < s.size() && !plainByte(static_cast<unsigned char>(s[end]))) ++end;
    appendRunes(out, s.substr(run, end - run));
    i = end;
  }
  out.push_back('"');
}

namespace {

template <class Int>
void appendInt(std::string& out, Int i) {
  // A 64-bit integer takes at most 20 characters with its sign, so the conversion has room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, res.ptr);
}

class Writer {
 public:
  explicit Writer(int indent) : indent_(indent) {}

  Status write(const Value& v, int depth) {
    switch (v.kind()) {
      case Value::Kind::Null: out += "null"; return {};
      case Value::Kind::Bool: out += v.asBool() ? "true" : "false"; return {};
      case Value::Kind::Int: appendInt(out, v.asInt()); return {};
      case Value::Kind::Uint: appendInt(out, v.asUint()); return {};
      case Value::Kind::Double: {
        double d = v.asDouble();
        if (!std::isfinite(d)) return fail("json: unsupported value: " + goFloat(d));
        out += jsonNumber(d, v.isFloat32());
        return {};
      }
      case Value::Kind::String: appendJsonString(out, v.asString()); return {};
      case Value::Kind::Bytes:
        out.push_back('"');
        out += base64Encode(v.asBytes().data);
        out.push_back('"');
        return {};
      case Value::Kind::Time:
        // The text form holds nothing that needs escaping.
        out.push_back('"');
        appendRfc3339(out, v.asTime());
        out.push_back('"');
        return {};
      case Value::Kind::List: {
        const auto& l = v.asList();
        if (l.empty()) {
          out += "[]";
          return {};
        }
        out.push_back('[');
        for (size_t i = 0; i < l.size(); ++i) {
          if (i > 0) out.push_back(',');
          newline(depth + 1);
          if (auto s = write(l[i], depth + 1); !s) return s;
        }
        newline(depth);
        out.push_back(']');
        return {};
      }
      case Value::Kind::Map: {
        const auto& m = v.asMap();
        if (m.empty()) {
          out += "{}";
          return {};
        }
        out.push_back('{');
        bool first = true;
        for (const auto& [k, e] : m) {
          if (!first) out.push_back(',');
          first = false;
          if (auto s = member(k, e, depth + 1); !s) return s;
        }
        newline(depth);
        out.push_back('}');
        return {};
      }
      case Value::Kind::Record: {
        const Record& r = v.asRecord();
        out.push_back('{');
        bool first = true;
        for (size_t i = 0; i < r.size(); ++i) {
          const RecordField& f = r.type().fields[i];
          if ((f.omitEmpty & RecordField::Json) && r.isEmpty(i)) continue;
          // The comma depends on what was written, not on i, because field 0 may have been left
          // out.
          if (!first) out.push_back(',');
          first = false;
          if (auto s = member(f.jsonKey, r.value(i), depth + 1); !s) return s;
        }
        // With all fields left out the object stays {} even when indenting.
        if (!first) newline(depth);
        out.push_back('}');
        return {};
      }
    }
    return {};
  }

  std::string out;

 private:
  Status member(std::string_view key, const Value& v, int depth) {
    newline(depth);
    appendJsonString(out, key);
    out.push_back(':');
    if (indent_ > 0) out.push_back(' ');
    return write(v, depth);
  }

  void newline(int depth) {
    if (indent_ <= 0) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(depth * indent_), ' ');
  }

  int indent_;
};

}  // namespace

std::string jsonNumber(double d, bool float32) {
  char buf[64];
  double a = std::fabs(d);
  // Zero is excluded because it lies below 1e-6 and would otherwise come out as 0e+00.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  std::to_chars_result res;
  if (float32) {
    // Shortest digits depend on the type: 0.1f widened to double would print as
    // 0.10000000149011612, but as a float it prints as 0.1.
    float f = static_cast<float>(d);
    res = std::to_chars(buf, buf + sizeof buf, f,
                        exp ? std::chars_format::scientific : std::chars_format::fixed);
  } else {
    res = std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
  }
  std::string s(buf, res.ptr);
  if (exp) {
    // e-07 -> e-7, as the shortest exponent form.
    size_t n = s.size();
    // to_chars writes at least two exponent digits. In 1e-07 the '0' is at n - 2 and goes, giving
    // 1e-7; 1e-10 has a '1' there and stays. Positive exponents start at 21, so they have no
    // leading zero.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

std::string base64Encode(const std::vector<uint8_t>& data) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t n = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out.push_back(tbl[(n >> 18) & 63]);
    out.push_back(tbl[(n >> 12) & 63]);
    out.push_back(tbl[(n >> 6) & 63]);
    out.push_back(tbl[n & 63]);
  }
  if (i < data.size()) {
    // One or two bytes remain, and the missing ones count as zero bits. The single byte 0x4D gives
    // the indexes 19 and 16, hence "TQ=="; two bytes give three characters and one '='.
    uint32_t n = uint32_t(data[i]) << 16;
    if (i + 1 < data.size()) n |= uint32_t(data[i + 1]) << 8;
    out.push_back(tbl[(n >> 18) & 63]);
    out.push_back(tbl[(n >> 12) & 63]);
    out.push_back(i + 1 < data.size() ? tbl[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> toJson(const Value& v, int indent) {
  Writer w(indent);
  if (auto s = w.write(v, 0); !s) return fail(s.error());
  // A member is not moved implicitly on return, so without std::move the whole text would be
  // copied.
  return std::move(w.out);
}

}  // namespace halvora
