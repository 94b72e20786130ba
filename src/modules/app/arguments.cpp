/*
 * Checks a command's argument map against a list of specs and gathers the failures into one
 * message instead of stopping at the first. checkArguments finds the spec for an argument, applies
 * the zero test and then passes(), which hands strings to isUrl or isSha256Hex. isUrl needs two
 * answers to agree: parseUrlParts must be able to split the text, and urlPattern must match it
 * from end to end. Nothing is kept between calls except the compiled pattern.
 */
#include "modules/app/arguments.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <cctype>
#include <optional>

#include "core/sha256.h"
#include "core/strings.h"
#include "core/text.h"

namespace halvora::app {
namespace {

constexpr size_t kMaxUrlBytes = 2082;
constexpr size_t kMinUrlBytes = 4;

bool isZero(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return !v.asBool();
    case Value::Kind::String: return v.asString().empty();
    case Value::Kind::List: return v.asList().empty();
    case Value::Kind::Map: return v.asMap().empty();
    default:
      if (auto d = v.toDouble()) return *d == 0;
      return false;
  }
}

bool validEscapes(std::string_view s) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside the text: "%4" has size 2, so i + 2 >= 2 refuses it before s[i +
    // 2] is read, while "%41" has size 3 and passes.
    if (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

struct UrlParts {
  std::string host;  // without port; brackets kept for IPv6
  std::string path;
};

// A URL parser strict enough to refuse what cannot be a URL at all: control
// characters, bad escapes, a port that is not a number, an unclosed or
// invalid IPv6 host, a colon in the first segment of a relative path.
std::optional<UrlParts> parseUrlParts(std::string_view u) {
  for (unsigned char c : u) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  // The fragment goes first, so a ":", "/" or "?" after the "#" cannot be taken for part of the
  // scheme, host or query.
  if (size_t hash = u.find('#'); hash != std::string_view::npos) {
    if (!validEscapes(u.substr(hash + 1))) return std::nullopt;
    u = u.substr(0, hash);
  }
  std::string_view rest = u;
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  size_t colon = rest.find(':');
  bool hasScheme = false;
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    hasScheme = true;
    for (size_t i = 1; i < colon; ++i) {
      const char c = rest[i];
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
        hasScheme = false;
        break;
      }
    }
  }
  if (hasScheme) rest = rest.substr(colon + 1);
  // The query is dropped without an escape check, and a "." in it does not count as one in the
  // path.
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  UrlParts parts;
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    parts.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
    // The last "@" ends the user part, so "a:b@host" leaves "host" and the colon before the "@" is
    // gone when the port is looked for.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with("[")) {
      const size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        port = after.substr(1);
      }
      std::string inside(host.substr(1, host.size() - 2));
      // inet_pton takes no zone, so "fe80::1%25eth0" is tested as "fe80::1". The zone stays in
      // host, where validEscapes still checks its "%".
      if (size_t zone = inside.find('%'); zone != std::string::npos) inside.resize(zone);
      in6_addr addr{};
      if (inet_pton(AF_INET6, inside.c_str(), &addr) != 1) return std::nullopt;
    } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
    }
    // An empty port, as in "host:", gets through this loop; urlPattern refuses it, since it wants
    // one to five digits after the colon.
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    if (!validEscapes(host)) return std::nullopt;
    parts.host = std::string(host);
  } else {
    if (!hasScheme) {
      // "a:b/c" would read as a scheme; a colon before the first "/" of a
      // relative path is refused.
      const size_t slash = rest.find('/');
      if (rest.substr(0, slash).find(':') != std::string_view::npos) return std::nullopt;
    }
    parts.path = std::string(rest);
  }
  if (!validEscapes(parts.path)) return std::nullopt;
  return parts;
}

const RE2& urlPattern() {
  // Compiled on the first call and shared afterwards. Scheme, user part, port and tail are
  // optional, the host is not.
  static const RE2 re(
      R"(((ftp|tcp|udp|wss?|https?)://)?)"
      R"((\S+(:\S*)?@)?)"
      R"(()"
      R"((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3})"
      R"(|\[[0-9A-Fa-f:.]+(%[^\]\s]+)?\])"
      R"(|[\p{L}\p{N}]([\p{L}\p{N}_-]*[\p{L}\p{N}])?(\.[\p{L}\p{N}]([\p{L}\p{N}_-]*[\p{L}\p{N}])?)*)"
      R"())"
      R"(\.?(:\d{1,5})?)"
      R"(([/?#]\S*)?)");
  return re;
}

// Called only once passes() has refused a value, which it never does for Any, so two names are
// enough.
std::string ruleName(ArgumentRule rule) { return rule == ArgumentRule::Url ? "url" : "sha256"; }

bool passes(ArgumentRule rule, const Value& v) {
  switch (rule) {
    case ArgumentRule::Any: return true;
    case ArgumentRule::Url: return v.isString() && isUrl(v.asString());
    case ArgumentRule::Sha256: return v.isString() && isSha256Hex(v.asString());
  }
  return false;
}

}  // namespace

bool isUrl(std::string_view text) {
  // The size test comes first because front() on an empty view is undefined.
  if (text.size() < kMinUrlBytes || text.size() > kMaxUrlBytes || text.front() == '.') return false;
  std::string u(text);
  // Without the prefix "localhost:8080" would split into scheme "localhost" and path "8080"; with
  // it the host is "localhost" and the port "8080".
  if (u.find(':') != std::string::npos && u.find("://") == std::string::npos) u = "http://" + u;
  auto parts = parseUrlParts(u);
  if (!parts) return false;
  if (!parts->host.empty() && parts->host.front() == '.') return false;
  // A text without "//" has no host and lands in path: "example.com" goes on because of its dot,
  // "localhost" is refused.
  if (parts->host.empty() && parts->path.find('.') == std::string::npos) return false;
  // Matched against the caller's text, not u, so the pattern never sees the added prefix.
  return RE2::FullMatch(text, urlPattern());
}

Status checkArguments(const ValueMap& args, const std::vector<ArgumentSpec>& specs) {
  std::vector<std::string> failures;
  for (const auto& [key, value] : args) {
    const ArgumentSpec* spec = nullptr;
    for (const auto& s : specs) {
      // There is no break: when specs repeats a key, its last entry decides.
      if (s.key == key) spec = &s;
    }
    if (spec == nullptr) {
      failures.push_back("all map keys has to be present in the validation map; got " + key);
      continue;
    }
    // An argument adds at most one failure, so a required empty URL is not also reported as an
    // invalid one. An optional empty string still goes to its rule, and fails Url.
    if (spec->required && isZero(value)) {
      failures.push_back(key + ": non zero value required");
      continue;
    }
    if (!passes(spec->rule, value)) {
      // Outside text: clipped and with control characters escaped before it
      // reaches a message.
      const std::string shown = value.isString() ? value.asString() : goText(value);
      failures.push_back(key + ": " + clipText(escapeControls(shown)) + " does not validate as " + ruleName(spec->rule));
    }
  }
  for (const auto& s : specs) {
    if (s.required && args.find(s.key) == args.end()) failures.push_back(s.key + ": required field missing");
  }
  if (failures.empty()) return {};
  std::string joined;
  for (const auto& f : failures) {
    if (!joined.empty()) joined += ";";
    joined += f;
  }
  return fail(joined);
}

}  // namespace halvora::app
