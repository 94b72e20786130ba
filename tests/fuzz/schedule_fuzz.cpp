// Schedule expressions from the configuration and the server. A schedule
// that parses must answer next() with a time after the one asked, or none.
#include <chrono>
#include <cstdlib>

#include "agent/cron/schedule.h"
#include "fuzz/fuzz_target.h"

using namespace halvora;

HALVORA_FUZZ_TARGET(schedule) {
  fuzz::silenceOutput();
  auto schedule = cron::parseSchedule(fuzz::asText(data, size));
  if (!schedule) return 0;
  // 2026-02-28 23:59:59 UTC: a leap-year edge and a month end close by.
  cron::Seconds t{std::chrono::seconds{1772323199}};
  for (int i = 0; i < 8; ++i) {
    auto next = (*schedule)->next(t);
    if (!next) break;
    if (*next <= t) std::abort();
    auto following = (*schedule)->nextAfterRun(*next, *next + std::chrono::seconds{90});
    if (following && *following <= *next) std::abort();
    t = *next;
  }
  return 0;
}
