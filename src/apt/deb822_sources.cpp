/*
 * Turns the text of a source file into repository records in two steps. stanzas() gathers the
 * lines into one map per stanza, and parseDeb822Sources() then multiplies each stanza's types,
 * URIs and suites into records. Malformed lines are dropped without an error; only too many
 * records make the whole file fail.
 */
#include "apt/deb822_sources.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "core/lines.h"

namespace halvora::apt {
namespace {

using Stanza = std::map<std::string, std::string>;  // field name in lower case -> value

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for a negative char, which a non-ASCII byte can
  // be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    // Trailing white space leaves start at the end of the text; the test keeps that from adding an
    // empty word.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<Stanza> stanzas(std::string_view content) {
  std::vector<Stanza> out;
  Stanza current;
  std::string* field = nullptr;  // the field a continuation line extends
  // Several blank lines in a row add no empty stanzas. field must be reset too, as it points into
  // the map just given away.
  auto finish = [&] {
    if (!current.empty()) out.push_back(std::move(current));
    current.clear();
    field = nullptr;
  };
  forEachLine(content, [&](std::string_view line) {
    if (!line.empty() && line.front() == '#') return;  // comments do not end a stanza
    if (trim(line).empty()) {
      finish();
      return;
    }
    // A continuation line is joined with a newline, which words() later treats as a separator, so
    // a list may span lines. Without a field to extend, the line is dropped.
    if (isBlank(line.front())) {
      if (field != nullptr) {
        *field += '\n';
        *field += trim(line);
      }
      return;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      // Otherwise the continuation lines of this malformed line would be added to the field before
      // it.
      field = nullptr;
      return;
    }
    std::string& value = current[lower(trim(line.substr(0, colon)))];
    value = std::string(trim(line.substr(colon + 1)));
    field = &value;
  });
  // The last stanza need not be followed by a blank line.
  finish();
  return out;
}

std::string_view get(const Stanza& s, const std::string& name) {
  auto it = s.find(name);
  return it == s.end() ? std::string_view{} : std::string_view(it->second);
}

// APT's own reading of a boolean; anything it would not call false counts as
// enabled.
bool enabled(const Stanza& s) {
  static const char* const kFalse[] = {"no", "false", "off", "without", "disable", "0"};
  // A missing field reads as empty, which is not in the list, so the stanza is enabled; "No" is
  // lowered to "no" and disables it.
  std::string v = lower(trim(get(s, "enabled")));
  return std::none_of(std::begin(kFalse), std::end(kFalse), [&](const char* f) { return v == f; });
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ' ';
    out += item;
  }
  return out;
}

}  // namespace

Result<std::vector<Repository>> parseDeb822Sources(std::string_view content, const std::string& configPath) {
  std::vector<Repository> repos;
  for (const auto& s : stanzas(content)) {
    bool on = enabled(s);
    std::string components = joined(words(get(s, "components")));
    auto uris = words(get(s, "uris"));
    auto suites = words(get(s, "suites"));
    for (const auto& type : words(get(s, "types"))) {
      // The limit is checked again for each type, so repos.size() never exceeds it and the
      // subtraction cannot wrap. Two types, one URI and two suites give 2 + 2 = 4 records, those
      // of the first type first.
      if (type != "deb" && type != "deb-src") continue;
      // Checked before the loops, so a stanza whose lists multiply to
      // billions is refused without being walked.
      if (uris.size() * suites.size() > kMaxDeb822Repositories - repos.size()) {
        return fail(Error("more than " + std::to_string(kMaxDeb822Repositories) + " repositories"));
      }
      for (const auto& uri : uris) {
        for (const auto& suite : suites) {
          repos.push_back({.Enabled = on,
                           .SourceRepo = type == "deb-src",
                           .URI = uri,
                           .Distribution = suite,
                           .Components = components,
                           .ConfigFile = configPath});
        }
      }
    }
  }
  return repos;
}

}  // namespace halvora::apt
