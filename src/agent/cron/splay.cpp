/*
 * Turns a host id into a fixed delay and wraps a schedule so that its activations come that much
 * later. The same id and splay give the same delay, so a host keeps its place across restarts.
 */
#include "agent/cron/splay.h"

#include <cstdint>
#include <string>
#include <utility>

#include "core/sha256.h"

namespace halvora::cron {
namespace {

class DelayedSchedule final : public Schedule {
 public:
  DelayedSchedule(std::unique_ptr<Schedule> inner, std::chrono::seconds offset)
      : inner_(std::move(inner)), offset_(offset) {}

  // Both times are moved back to the inner schedule's time and the answer forward again. For an
  // hourly job delayed by 5 minutes, planned 10:05 and now 10:07 become 10:00 and 10:02; the inner
  // 11:00 is returned as 11:05.
  std::optional<Seconds> nextAfterRun(Seconds planned, Seconds now) const override {
    return shifted(inner_->nextAfterRun(planned - offset_, now - offset_));
  }
  bool isInterval() const override { return inner_->isInterval(); }

 private:
  std::optional<Seconds> nextAfter(Seconds after) const override { return shifted(inner_->next(after - offset_)); }
  std::optional<Seconds> shifted(std::optional<Seconds> slot) const {
    if (slot) *slot += offset_;
    return slot;
  }

  std::unique_ptr<Schedule> inner_;
  std::chrono::seconds offset_;
};

}  // namespace

std::chrono::seconds splayOffset(std::string_view hostId, std::chrono::seconds splay) {
  if (splay < std::chrono::seconds(1)) return std::chrono::seconds(0);
  // The first 64 bits of the digest; the modulo bias is below 2^-40 for any
  // splay up to a week.
  const std::string hex = sha256Hex(hostId);
  // Sixteen hex digits fill 64 bits exactly, so stoull cannot overflow. A splay of 60 seconds
  // gives 0 to 59.
  const uint64_t bits = std::stoull(hex.substr(0, 16), nullptr, 16);
  return std::chrono::seconds(static_cast<int64_t>(bits % static_cast<uint64_t>(splay.count())));
}

std::unique_ptr<Schedule> delaySchedule(std::unique_ptr<Schedule> inner, std::chrono::seconds offset) {
  if (offset == std::chrono::seconds(0)) return inner;
  return std::make_unique<DelayedSchedule>(std::move(inner), offset);
}

}  // namespace halvora::cron
