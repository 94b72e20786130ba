/*
 * Prepares text and values for people to read: it decodes and repairs UTF-8, renders values in
 * Go's notation, and shortens or escapes long or raw text. One decoder defines what counts as
 * valid UTF-8, and the encoder is its counterpart. Value rendering recurses through lists, maps
 * and records, appending to one output string. The shortening functions count limits in bytes but
 * move each cut off UTF-8 continuation bytes, and the marks they add come on top of the limit.
 */
#include "core/text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/timefmt.h"

namespace halvora {

namespace text_detail {

// Decodes the sequence starting at s[i] and returns how many bytes it took; i must be below
// s.size(). Malformed input gives U+FFFD, valid = false and a length of 1, so a caller advances
// past a single bad byte and tries again at the next one, losing no good character that follows.
size_t decodeRune(std::string_view s, size_t i, char32_t& r, bool& valid) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  valid = false;
  r = 0xFFFD;
  if (b0 < 0x80) {
    r = b0;
    valid = true;
    return 1;
  }
  size_t need;
  char32_t min;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. Lead bytes
  // above 0xF4 would exceed U+10FFFF, and 0x80 to 0xBF are continuation bytes, which cannot start
  // a sequence.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    min = 0x10000;
  } else {
    r = 0xFFFD;
    return 1;
  }
  char32_t acc = r;
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      r = 0xFFFD;
      return 1;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      r = 0xFFFD;
      return 1;
    }
    // Each continuation byte adds six bits. For E2 82 AC the value goes 0x2, 0x82, 0x20AC, the
    // euro sign.
    acc = (acc << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 yields 0, below the minimum 0x800), surrogates, and values
  // past the end of Unicode.
  if (acc < min || acc > 0x10FFFF || (acc >= 0xD800 && acc <= 0xDFFF)) {
    r = 0xFFFD;
    return 1;
  }
  r = acc;
  valid = true;
  return need + 1;
}

}  // namespace text_detail

// The branches mirror the decoder's minimums, so each code point gets its shortest form: U+00E9
// becomes C3 A9. The range is not checked here; surrogates and values above U+10FFFF are the
// caller's to keep out.
void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  // A first estimate only: U+FFFD takes three bytes, so replacing a bad byte lengthens the text.
  out.reserve(s.size());
  forEachRune(s, [&](char32_t r, bool valid, std::string_view bytes) {
    if (valid) out.append(bytes);
    else appendUtf8(out, r);
  });
  return out;
}

namespace {

// A short deny list rather than full Unicode categories: control characters, soft hyphen, line and
// paragraph separators, byte order mark and the private use area from U+E000. Whatever passes is
// copied by goQuote as it stands.
bool printableRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

// Declared ahead because records and values render each other.
void appendGo(std::string& out, const Value& v, bool plus);

void appendRecord(std::string& out, const Record& r, bool plus) {
  out.push_back('{');
  for (size_t i = 0; i < r.size(); ++i) {
    if (i > 0) out.push_back(' ');
    if (plus) {
      out += r.type().fields[i].name;
      out.push_back(':');
    }
    appendGo(out, r.value(i), plus);
  }
  out.push_back('}');
}

// The flag changes only how records look, but is handed down through lists and maps so that
// records nested in them follow it too. A list reads [1 2], a map map[a:1 b:2], a record {1 2} or,
// with names, {x:1 y:2}. Strings are not quoted, so the output is for reading, not for parsing
// back.
void appendGo(std::string& out, const Value& v, bool plus) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "<nil>"; break;
    case Value::Kind::Bool: out += v.asBool() ? "true" : "false"; break;
    case Value::Kind::Int: out += std::to_string(v.asInt()); break;
    case Value::Kind::Uint: out += std::to_string(v.asUint()); break;
    case Value::Kind::Double: out += goFloat(v.asDouble()); break;
    case Value::Kind::String: out += v.asString(); break;
    case Value::Kind::Bytes: {
      out.push_back('[');
      const auto& d = v.asBytes().data;
      for (size_t i = 0; i < d.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += std::to_string(d[i]);
      }
      out.push_back(']');
      break;
    }
    case Value::Kind::Time: out += formatTimeDefault(v.asTime()); break;
    case Value::Kind::List: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.asList()) {
        if (!first) out.push_back(' ');
        first = false;
        appendGo(out, e, plus);
      }
      out.push_back(']');
      break;
    }
    case Value::Kind::Map: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.asMap()) {
        if (!first) out.push_back(' ');
        first = false;
        out += k;
        out.push_back(':');
        appendGo(out, e, plus);
      }
      out.push_back(']');
      break;
    }
    case Value::Kind::Record: appendRecord(out, v.asRecord(), plus); break;
  }
}

}  // namespace

std::string goText(const Value& v, bool withFieldNames) {
  std::string out;
  appendGo(out, v, withFieldNames);
  return out;
}

std::string goQuote(std::string_view s) {
  std::string out = "\"";
  forEachRune(s, [&](char32_t r, bool valid, std::string_view bytes) {
    // A malformed byte is written by its own value, such as \xff, so it stays distinguishable from
    // a genuine U+FFFD in the text.
    if (!valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(bytes[0]));
      return;
    }
    switch (r) {
      case '"': out += "\\\""; return;
      case '\\': out += "\\\\"; return;
      case '\a': out += "\\a"; return;
      case '\b': out += "\\b"; return;
      case '\f': out += "\\f"; return;
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      case '\v': out += "\\v"; return;
      default: break;
    }
    if (printableRune(r)) {
      out.append(bytes);
    } else if (r < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  });
  out.push_back('"');
  return out;
}

std::string goFloat(double d) {
  // NaN and infinities must leave here: their text has no exponent, and stoi below would throw.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Shortest digits first, then choose the notation: exponent form when the
  // decimal exponent is below -4 or at least the precision (6 when shortest,
  // or the digit count when that is larger and all digits are integral).
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mant) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  int nd = static_cast<int>(digits.size());
  int eprec = 6;
  if (eprec > nd && nd >= exp + 1) eprec = nd;
  // 100000 has exponent 5 and stays "100000", while 1000000 has 6 and becomes "1e+06". Likewise
  // 0.0001 stays fixed and 0.00001 becomes "1e-05".
  if (exp < -4 || exp >= eprec) {
    std::string m = mant;
    return fmt::format("{}e{}{:02d}", m, exp < 0 ? '-' : '+', std::abs(exp));
  }
  // The exponent is now between -4 and 5, so the fixed form fits the buffer; that of 1e300 would
  // not.
  res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string bracketList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

std::string typeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "<nil>";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int: return "int64";
    case Value::Kind::Uint: return "uint64";
    case Value::Kind::Double: return "float64";
    case Value::Kind::String: return "string";
    case Value::Kind::Bytes: return "bytes";
    case Value::Kind::Time: return "time";
    case Value::Kind::List: return "list";
    case Value::Kind::Map: return "map";
    case Value::Kind::Record: return v.asRecord().type().name;
  }
  // Reached only for a kind the switch does not list.
  return "value";
}

// The limit covers the kept text; the note with the full size is added to it. With limit 4, "abc"
// followed by a three-byte character is cut back to 3 and gives "abc... (6 bytes)".
std::string clipText(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t cut = limit;
  // Back up to the start of a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string outputTail(std::string_view output, size_t maxLines, size_t maxBytes) {
  // Trailing line breaks neither count as a line nor go.
  std::string_view body = output;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  // Walks back one line break per round, start being where the kept part begins. For "a\nb\nc\n"
  // and two lines it goes 5, 4, 2, leaving "b\nc\n".
  size_t start = body.size();
  size_t pos = body.size();
  for (size_t lines = 0; lines < maxLines; ++lines) {
    // At pos 0, pos - 1 would wrap around and rfind would search from the end again.
    size_t nl = pos == 0 ? std::string_view::npos : body.rfind('\n', pos - 1);
    if (nl == std::string_view::npos) {
      start = 0;
      break;
    }
    start = nl + 1;
    pos = nl;
  }
  // The byte limit applies after the line limit and includes the trailing line breaks. The cut
  // moves forward, not back, so the kept tail cannot exceed maxBytes.
  if (output.size() - start > maxBytes) {
    start = output.size() - maxBytes;
    while (start < output.size() && (static_cast<unsigned char>(output[start]) & 0xC0) == 0x80) ++start;
  }
  if (start == 0) return std::string(output);
  return "...\n" + std::string(output.substr(start));
}

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Bytes from 0x80 up pass unchanged, which keeps multi-byte UTF-8 sequences whole.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

// Cuts twice: before escaping, so that a huge text costs no more work than the limit, and after
// it, because escaping can turn one byte into four. With limit 4, "ab" and two newlines escape to
// six characters and are cut to "ab\n", followed by "... (4 bytes)", the size of the original
// text.
std::string outsideText(std::string_view text, size_t limit) {
  auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  size_t take = std::min(text.size(), limit);
  if (take < text.size()) {
    while (take > 0 && continuation(text[take])) --take;
  }
  std::string shown = escapeControls(text.substr(0, take));
  // Returned without the note only if neither cut would drop anything.
  if (take == text.size() && shown.size() <= limit) return shown;
  // The first cut may leave less than the limit; without the minimum, resize would pad with null
  // characters.
  size_t cut = std::min(limit, shown.size());
  if (cut < shown.size()) {
    while (cut > 0 && continuation(shown[cut])) --cut;
  }
  shown.resize(cut);
  return shown + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace halvora
