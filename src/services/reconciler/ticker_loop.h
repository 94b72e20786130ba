// A ticker loop: runs a task at once and then at every tick of a fixed
// interval, measured from the start, until stopped.
//
// Runs never overlap. When a run outlasts one or more ticks, those ticks
// collapse into one: the next run starts as soon as the long one ends, and
// the following ones keep to the original tick times.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "core/clock.h"

namespace halvora {

// REQUIRES: interval > 0. Returns once `stop` is requested (a run in
// progress is finished first).
void runTickerLoop(Clock& clock, std::chrono::nanoseconds interval, std::stop_token stop,
                   const std::function<void()>& initialRun, const std::function<void()>& tickRun);

}  // namespace halvora
