// The five-field schedule (minute, hour, day of month, month, day of week)
// evaluated in a time zone, and the fixed-interval schedule of "@every".
// Built by parseSchedule (schedule.h); immutable and thread-safe.
#pragma once

#include <cctz/time_zone.h>

#include <chrono>
#include <cstdint>

#include "agent/cron/schedule.h"

namespace halvora::cron {

// The values one field admits, as bits (bit n is value n).
struct FieldSet {
  uint64_t bits = 0;
  // True when the field holds "*" or "?" without a step above 1; decides
  // how the two day fields combine.
  bool unrestricted = false;

  bool has(int value) const { return (bits >> value) & 1U; }
};

struct CronFields {
  FieldSet minute, hour, dayOfMonth, month, dayOfWeek;
};

class FieldSchedule final : public Schedule {
 public:
  FieldSchedule(CronFields fields, cctz::time_zone zone) : fields_(fields), zone_(zone) {}

 private:
  std::optional<Seconds> nextAfter(Seconds after) const override;
  bool dayMatches(const cctz::civil_day& day) const;

  CronFields fields_;
  cctz::time_zone zone_;
};

// Runs every `interval` (whole seconds, at least one) after the given time.
class IntervalSchedule final : public Schedule {
 public:
  explicit IntervalSchedule(std::chrono::seconds interval) : interval_(interval) {}

  std::chrono::seconds interval() const { return interval_; }
  bool isInterval() const override { return true; }

  std::optional<Seconds> nextAfterRun(Seconds planned, Seconds now) const override {
    const auto missed = (now - planned) / interval_;
    return planned + (missed + 1) * interval_;
  }

 private:
  std::optional<Seconds> nextAfter(Seconds after) const override { return after + interval_; }

  std::chrono::seconds interval_;
};

}  // namespace halvora::cron
