// The URL rule and the argument check of the app module's commands, which
// the server's tasks feed.
#include "fuzz/fuzz_target.h"
#include "modules/app/arguments.h"

using namespace halvora;

HALVORA_FUZZ_TARGET(url_rule) {
  fuzz::silenceOutput();
  const std::string_view text = fuzz::asText(data, size);
  (void)app::isUrl(text);
  (void)app::checkArguments({{"url", Value(std::string(text))}, {"sha256", Value(std::string(text))}},
                            {{"url", true, app::ArgumentRule::Url}, {"sha256", false, app::ArgumentRule::Sha256}});
  return 0;
}
