// The argument check of the app module's commands: a map check that knows
// each permitted key, whether it is required and which rule its value must
// pass, and reports every failure, joined with ";".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/value.h"

namespace halvora::app {

enum class ArgumentRule { Any, Url, Sha256 };

struct ArgumentSpec {
  std::string key;
  bool required = false;
  ArgumentRule rule = ArgumentRule::Any;
};

// Fails with "all map keys has to be present in the validation map; got K"
// for a key not in specs, "K: required field missing" for a missing required
// key, "K: non zero value required" for an empty one, and "K: V does not
// validate as url" (or sha256) for a value that breaks its rule.
[[nodiscard]] Status checkArguments(const ValueMap& args, const std::vector<ArgumentSpec>& specs);

// The URL rule: 4 to 2,082 bytes, no leading ".", parses as a URL (with
// "http://" put in front of a text holding ":" but not "://"), a host that
// does not begin with "." or, without a host, a path holding a ".", and the
// whole text of the form [scheme://][user@]host[:port][path|?query|#fragment]
// with scheme one of ftp, tcp, udp, ws, wss, http, https.
bool isUrl(std::string_view text);

}  // namespace halvora::app
