// Text forms of points in time and durations, as the server, the state files
// and the log lines show them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/value.h"

namespace halvora {

// RFC 3339 with the fraction to nanoseconds, trailing zeros (and an empty
// fraction) dropped, and "Z" for a zero offset:
// 2026-12-16T07:30:22.5Z, 2026-12-16T08:30:22+01:00.
std::string formatRfc3339(const TimePoint& t);
// Appends formatRfc3339(t) to out.
void appendRfc3339(std::string& out, const TimePoint& t);
// RFC 3339 without fraction in the time's own offset: 2026-12-16T07:30:22Z.
std::string formatRfc3339Seconds(const TimePoint& t);
// The instant in UTC as YYYY-MM-DDTHH:MM:SSZ.
std::string formatUtcSeconds(const TimePoint& t);
// Local date and time as YYYY/MM/DD HH:MM:SS (the log prefix).
std::string formatLogStamp(const TimePoint& t);
// Default text of a time: 2026-12-16 07:30:22.5 +0000 UTC.
std::string formatTimeDefault(const TimePoint& t);

// Parses RFC 3339 with an optional fraction of up to nine digits.
[[nodiscard]] Result<TimePoint> parseRfc3339(std::string_view text);

// Duration text: 0s, 750ms, 1.5s, 5m0s, 1m30s, 1h2m3.5s, 1.2µs, 3ns.
std::string formatDuration(std::chrono::nanoseconds d);

// Parses a duration such as "10m", "1h30m", "1.5h", "500ms", "-3s". Units: ns,
// us (or µs, μs), ms, s, m, h. Errors read
// time: invalid duration "x", time: missing unit in duration "x",
// time: unknown unit "u" in duration "x".
[[nodiscard]] Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace halvora
