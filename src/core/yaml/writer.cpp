/*
 * Turns a Value tree into block-style YAML by recursion. toYaml starts an Emitter at indentation
 * -1, and node appends to its one `out` buffer, coming back to itself through mapping and the list
 * branch for children. Strings take a longer path: they are decoded to code points, analyze finds
 * which styles the characters allow, and needsTypeQuotes finds whether a plain form would read
 * back as another type. A node leaves its last line open, so whoever writes next supplies the line
 * break.
 */
#include "core/yaml/writer.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "core/yaml/resolve.h"

namespace halvora::yaml {
namespace {

constexpr int kIndent = 4;

enum class Style { Plain, Single, Double, Literal };

// What the text allows, after the analysis a YAML emitter makes.
struct Analysis {
  bool multiline = false;
  // Concerns the characters only: "true" keeps this set, and needsTypeQuotes has to catch it
  // separately.
  bool blockPlain = true;
  bool single = true;
  bool block = true;
};

bool isBreak(char32_t r) { return r == '\n' || r == '\r' || r == 0x85 || r == 0x2028 || r == 0x2029; }
bool isSpace(char32_t r) { return r == ' '; }
bool isBlankZ(char32_t r) { return r == ' ' || r == '\t' || isBreak(r) || r == 0; }

// Tab and carriage return count as unprintable here, which marks a text holding one as special and
// leaves double quotes, with \t or \r, as its only style.
bool isPrintable(char32_t r) {
  return r == 0x0A || (r >= 0x20 && r <= 0x7E) || r == 0x85 || (r >= 0xA0 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD && r != 0xFEFF) || (r >= 0x10000 && r <= 0x10FFFF);
}

Analysis analyze(const std::u32string& s) {
  Analysis a;
  if (s.empty()) {
    a.blockPlain = false;
    a.block = false;
    return a;
  }
  bool blockIndicators = false;
  bool leadingSpace = false, leadingBreak = false, trailingSpace = false, trailingBreak = false;
  bool breakSpace = false, spaceBreak = false, previousSpace = false, previousBreak = false;
  bool lineBreaks = false, special = false;
  // A text starting like a document marker must not stand plain at the start of a line. Quoting is
  // enough, so only blockPlain is lost.
  if (s.size() >= 3 && ((s[0] == '-' && s[1] == '-' && s[2] == '-') || (s[0] == '.' && s[1] == '.' && s[2] == '.'))) {
    blockIndicators = true;
  }
  bool precededByWhitespace = true;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // The end of the text counts as whitespace: "a:" and "a: b" are both refused as plain because
    // they look like a key, while "a:b" stays plain.
    bool followedByWhitespace = i + 1 >= s.size() || isBlankZ(s[i + 1]);
    if (i == 0) {
      switch (c) {
        case '#': case ',': case '[': case ']': case '{': case '}': case '&': case '*':
        case '!': case '|': case '>': case '\'': case '"': case '%': case '@': case '`':
          blockIndicators = true;
          break;
        case '?': case ':':
          if (followedByWhitespace) blockIndicators = true;
          break;
        case '-':
          if (followedByWhitespace) blockIndicators = true;
          break;
        default: break;
      }
    } else {
      if (c == ':' && followedByWhitespace) blockIndicators = true;
      // "a #b" would lose its tail as a comment; "a#b" would not. The flag starts out true and is
      // updated at the end of each round, so here it describes the previous character.
      if (c == '#' && precededByWhitespace) blockIndicators = true;
    }
    if (!isPrintable(c) || c == 0xFEFF) special = true;
    if (isBreak(c)) lineBreaks = true;
    if (isSpace(c)) {
      if (i == 0) leadingSpace = true;
      if (i + 1 == s.size()) trailingSpace = true;
      if (previousBreak) breakSpace = true;
      previousSpace = true;
      previousBreak = false;
    } else if (isBreak(c)) {
      if (i == 0) leadingBreak = true;
      if (i + 1 == s.size()) trailingBreak = true;
      if (previousSpace) spaceBreak = true;
      previousBreak = true;
      previousSpace = false;
    } else {
      previousSpace = false;
      previousBreak = false;
    }
    precededByWhitespace = isBlankZ(c);
  }
  a.multiline = lineBreaks;
  if (leadingSpace || leadingBreak || trailingSpace || trailingBreak) a.blockPlain = false;
  // Rules out a literal block only for a space at the very end of the text; with a line break
  // inside, such a text ends up double-quoted.
  if (trailingSpace) a.block = false;
  // Quoted text is folded on reading, which drops blanks that follow a break. A literal block
  // keeps them, so "a\n b" leaves block set.
  if (breakSpace) {
    a.blockPlain = false;
    a.single = false;
  }
  // A space just before a break, or a special character, leaves double quotes only: "a \nb"
  // becomes one line with an escaped \n.
  if (spaceBreak || special) {
    a.blockPlain = false;
    a.single = false;
    a.block = false;
  }
  if (lineBreaks) a.blockPlain = false;
  if (blockIndicators) a.blockPlain = false;
  return a;
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  forEachRune(s, [&](char32_t r, bool, std::string_view) { out.push_back(r); });
  return out;
}

bool validUtf8(std::string_view s) {
  bool ok = true;
  forEachRune(s, [&](char32_t, bool valid, std::string_view) { ok = ok && valid; });
  return ok;
}

std::string doubleQuoted(const std::u32string& s) {
  std::string out = "\"";
  for (char32_t c : s) {
    if (!isPrintable(c) || c == 0xFEFF || isBreak(c) || c == '"' || c == '\\') {
      switch (c) {
        case 0: out += "\\0"; break;
        case 0x07: out += "\\a"; break;
        case 0x08: out += "\\b"; break;
        case 0x09: out += "\\t"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0B: out += "\\v"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0D: out += "\\r"; break;
        case 0x1B: out += "\\e"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case 0x85: out += "\\N"; break;
        case 0xA0: out += "\\_"; break;
        case 0x2028: out += "\\L"; break;
        case 0x2029: out += "\\P"; break;
        default:
          if (c <= 0xFF) out += fmt::format("\\x{:02X}", static_cast<unsigned>(c));
          else if (c <= 0xFFFF) out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
          else out += fmt::format("\\U{:08X}", static_cast<unsigned>(c));
      }
    } else {
      appendUtf8(out, c);
    }
  }
  out.push_back('"');
  return out;
}

std::string singleQuoted(const std::u32string& s) {
  std::string out = "'";
  for (char32_t c : s) {
    if (c == '\'') out += "''";
    else appendUtf8(out, c);
  }
  out.push_back('\'');
  return out;
}

class Emitter {
 public:
  std::string out;

  // Writes a node whose first token goes at the current position; `indent`
  // is the indentation of the enclosing collection (-1 at the top) and
  // `inSequence` tells whether the node is a sequence item.
  void node(const Value& v, int indent, bool inSequence, bool afterKey) {
    switch (v.kind()) {
      case Value::Kind::Map: {
        const auto& m = v.asMap();
        if (m.empty()) return scalarText("{}", afterKey);
        // Maps and records are both reduced to this ordered list for mapping. The pointers refer
        // into v, so v must stay alive and unchanged until mapping returns.
        std::vector<std::pair<std::string, const Value*>> entries;
        for (const auto& [k, e] : m) entries.emplace_back(k, &e);
        mapping(entries, indent, inSequence, afterKey);
        return;
      }
      case Value::Kind::Record: {
        const Record& r = v.asRecord();
        std::vector<std::pair<std::string, const Value*>> entries;
        for (size_t i = 0; i < r.size(); ++i) {
          const RecordField& f = r.type().fields[i];
          // Needs both the YAML bit of omitEmpty and an empty value. If this drops every field,
          // the record is written as "{}", since a key with nothing after it would read as null.
          if ((f.omitEmpty & RecordField::Yaml) && r.isEmpty(i)) continue;
          entries.emplace_back(f.yamlName(), &r.value(i));
        }
        if (entries.empty()) return scalarText("{}", afterKey);
        mapping(entries, indent, inSequence, afterKey);
        return;
      }
      case Value::Kind::List: {
        const auto& l = v.asList();
        if (l.empty()) return scalarText("[]", afterKey);
        int own = childIndent(indent, inSequence);
        bool first = true;
        for (const auto& e : l) {
          // The first item of a nested list shares the line of the outer "- ": [[1, 2]] gives "- -
          // 1", then "- 2" indented by two.
          if (!(first && inSequence)) newline(own);
          first = false;
          out += "- ";
          node(e, own, true, false);
        }
        return;
      }
      case Value::Kind::Bytes: {
        // Bytes become a list of numbers, one item per byte, and no bytes give "[]". This differs
        // from a string with invalid UTF-8, which stringScalar writes as base64.
        ValueList l;
        for (uint8_t b : v.asBytes().data) l.emplace_back(static_cast<unsigned>(b));
        node(Value(std::move(l)), indent, inSequence, afterKey);
        return;
      }
      case Value::Kind::String:
        stringScalar(v.asString(), indent, inSequence, afterKey);
        return;
      default:
        scalarText(plainText(v), afterKey);
    }
  }

 private:
  // Column of a nested collection. Inside a sequence item it is two further, the width of "- ", so
  // later keys line up with the first. Otherwise it is the next multiple of four: 0 gives 4, 4
  // gives 8, and 6 (a mapping in a list item) also gives 8.
  static int childIndent(int indent, bool inSequence) {
    if (indent < 0) return 0;
    if (inSequence) return indent + 2;
    return kIndent * ((indent + kIndent) / kIndent);
  }

  void newline(int indent) {
    if (!out.empty()) out.push_back('\n');
    out.append(static_cast<size_t>(indent), ' ');
  }

  void scalarText(const std::string& text, bool afterKey) {
    if (afterKey) out.push_back(' ');
    out += text;
  }

  void mapping(const std::vector<std::pair<std::string, const Value*>>& entries, int indent, bool inSequence,
               bool afterKey) {
    (void)afterKey;
    int own = childIndent(indent, inSequence);
    bool first = true;
    for (const auto& [k, e] : entries) {
      if (!(first && inSequence)) newline(own);
      first = false;
      out += keyText(k);
      out.push_back(':');
      node(*e, own, false, true);
    }
  }

  static std::string plainText(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Null: return "null";
      case Value::Kind::Bool: return v.asBool() ? "true" : "false";
      case Value::Kind::Int: return std::to_string(v.asInt());
      case Value::Kind::Uint: return std::to_string(v.asUint());
      case Value::Kind::Double: {
        // The infinities and NaN need YAML's own spelling; left as goFloat writes them, they would
        // read back as strings.
        std::string s = goFloat(v.asDouble());
        if (s == "+Inf") return ".inf";
        if (s == "-Inf") return "-.inf";
        if (s == "NaN") return ".nan";
        return s;
      }
      case Value::Kind::Time: return formatRfc3339(v.asTime());
      default: return "";
    }
  }

  static bool needsTypeQuotes(std::string_view s) {
    return resolvePlain(s).kind != Resolved::String || isBase60Float(s) || isOldBool(s);
  }

  static std::string keyText(const std::string& k) {
    std::u32string u = decode(k);
    // Tested before the analysis, which would let a key such as "yes" or "300" through as plain.
    // Keys never use a literal block; one with a line break is double-quoted to stay on a single
    // line.
    if (needsTypeQuotes(k)) return doubleQuoted(u);
    Analysis a = analyze(u);
    if (a.blockPlain && !a.multiline) return k;
    if (a.single && !a.multiline) return singleQuoted(u);
    return doubleQuoted(u);
  }

  void stringScalar(const std::string& s, int indent, bool inSequence, bool afterKey) {
    if (!validUtf8(s)) {
      std::vector<uint8_t> bytes(s.begin(), s.end());
      scalarText("!!binary " + base64Encode(bytes), afterKey);
      return;
    }
    std::u32string u = decode(s);
    Analysis a = analyze(u);
    Style style;
    // Comes before the type check because a literal block always reads as a string, whatever it
    // contains.
    if (s.find('\n') != std::string::npos) {
      style = Style::Literal;
    } else if (needsTypeQuotes(s)) {
      style = Style::Double;
    } else {
      style = Style::Plain;
    }
    // The order of these steps matters: a plain text falls back to single quotes first, and the
    // next step can move it on to double quotes, which can express any text. "@daily" stops at
    // '@daily'.
    if (style == Style::Plain && !a.blockPlain) style = Style::Single;
    if (style == Style::Single && !a.single) style = Style::Double;
    if (style == Style::Literal && !a.block) style = Style::Double;
    switch (style) {
      case Style::Plain: scalarText(s, afterKey); return;
      case Style::Single: scalarText(singleQuoted(u), afterKey); return;
      case Style::Double: scalarText(doubleQuoted(u), afterKey); return;
      case Style::Literal: literal(s, indent, inSequence, afterKey); return;
    }
  }

  void literal(const std::string& s, int indent, bool inSequence, bool afterKey) {
    if (afterKey) out.push_back(' ');
    out.push_back('|');
    if (!s.empty() && (s[0] == ' ' || s[0] == '\n')) out += std::to_string(kIndent);
    // Chomping: no final break "-", one kept as is, several "+".
    if (s.back() != '\n') {
      out.push_back('-');
    } else if (s.size() >= 2 && s[s.size() - 2] == '\n') {
      out.push_back('+');
    }
    // Matches childIndent except at the top, where the text is indented by four instead of zero.
    int own = indent < 0 ? kIndent : (inSequence ? indent + 2 : kIndent * ((indent + kIndent) / kIndent));
    std::string_view rest = s;
    // The final break is left to the next newline call or to toYaml. With "a\n\n" the header is
    // "|+", and the loop writes "a" and one empty line.
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    size_t start = 0;
    for (;;) {
      size_t nl = rest.find('\n', start);
      std::string_view line = rest.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      out.push_back('\n');
      if (!line.empty()) {
        out.append(static_cast<size_t>(own), ' ');
        out.append(line);
      }
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }
};

}  // namespace

std::string toYaml(const Value& v) {
  Emitter e;
  // Indentation -1 marks the top level, so the outermost collection starts at column 0.
  e.node(v, -1, false, false);
  e.out.push_back('\n');
  return std::move(e.out);
}

}  // namespace halvora::yaml
