/*
 * Runs reconciliation passes, singly or on a ticker. reconcileState gathers the modules' current
 * state, sends it to the server and hands each entry of the answer to reconcileModule, which
 * appends to one shared result list. That list decides the verdict given to the health recorder
 * and is then reported back. A failing module leaves the rest of the pass running, while failing
 * to get the desired state ends it.
 */
#include "services/reconciler/reconciler.h"

#include <algorithm>

#include "core/heap.h"
#include "core/log.h"
#include "core/timefmt.h"
#include "services/reconciler/ticker_loop.h"

namespace halvora {
namespace {

constexpr std::chrono::seconds kDefaultInterval{300};
// The longest interval whose nanoseconds still fit the duration type, so
// that a huge configured value cannot wrap around.
constexpr std::chrono::seconds kLongestInterval =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max());

// The constructor and intervalFrom both go through here, so the ticker loop gets at least one
// second and at most what fits in nanoseconds. For example, 0 and -5 give 300, while 60 stays 60.
std::chrono::seconds usableInterval(std::chrono::seconds interval) {
  if (interval <= std::chrono::seconds::zero()) return kDefaultInterval;
  return std::min(interval, kLongestInterval);
}

}  // namespace

ReconcilerService::ReconcilerService(Registry& registry, ApiInterface& api, std::chrono::seconds interval)
    : registry_(registry), api_(api), interval_(usableInterval(interval)) {}

std::chrono::seconds ReconcilerService::intervalFrom(const Config& config) {
  return usableInterval(std::chrono::seconds(config.Agent.UpdateInterval));
}

void ReconcilerService::StartReconciliationLoop() {
  // Nothing calls request_stop on this local source, so the loop's stop check stays false.
  std::stop_source never;
  StartReconciliationLoop(monotonicClock(), never.get_token());
}

void ReconcilerService::StartReconciliationLoop(Clock& clock, std::stop_token stop) {
  logf("Starting desired state reconciliation loop (interval: {})", formatDuration(interval_));
  runTickerLoop(
      clock, interval_, std::move(stop),
      [this] {
        if (auto st = reconcileState(); !st) logf("Initial reconciliation failed: {}", st.error().message());
        releaseFreedHeap();  // a pass holds every module's state at once
      },
      [this] {
        if (auto st = reconcileState(); !st) logf("Reconciliation error: {}", st.error().message());
        releaseFreedHeap();
      });
}

ValueMap ReconcilerService::collectCurrentState() {
  ValueMap state;
  for (ModuleInterface* module : registry_.modules()) {
    const std::string name = module->GetName();
    // Asked again on each pass, although registration already left out modules that could not run
    // then.
    if (!module->CanRun()) {
      logf("Module {} cannot run on this system", name);
      continue;
    }
    auto current = module->GetCurrentState();
    if (current) {
      state.insert_or_assign(name, std::move(*current));
    } else {
      logf("Failed to get current state from {}: {}", name, current.error().message());
      // Falls back to the collected data, so the server still gets an entry under this name.
      state.insert_or_assign(name, Value(module->CollectModuleData()));
    }
  }
  return state;
}

void ReconcilerService::reconcileModule(const std::string& name, const Value& config,
                                        std::vector<ReconciliationResult>& results) {
  ModuleInterface* module = registry_.find(name);
  // This check and the CanRun check add no result, so such a module is logged but does not make
  // the pass count as failed.
  if (module == nullptr) {
    logf("Unknown module in desired state: {}", name);
    return;
  }
  if (!module->CanRun()) {
    logf("Module {} cannot run on this system", name);
    return;
  }
  if (auto valid = module->ValidateDesiredState(config); !valid) {
    logf("Invalid configuration for {}: {}", name, valid.error().message());
    results.push_back(ReconciliationResult{name, std::nullopt, false,
                                           "Invalid configuration: " + valid.error().message()});
    return;
  }
  logf("Reconciling module: {}", name);
  auto outcome = module->ReconcileToDesiredState(config);
  if (!outcome) {
    logf("Failed to reconcile {}: {}", name, outcome.error().message());
    results.push_back(ReconciliationResult{name, std::nullopt, false, outcome.error().message()});
    return;
  }
  // The outer layer tells failure; an empty inner optional means the module has nothing to report.
  if (!outcome->has_value()) return;
  // Refers into outcome, which is moved into results last, so the health and log steps must come
  // before that move.
  const ReconciliationResult& result = **outcome;
  // Loaded once, so the null check and the calls use the same pointer even if setHealthRecorder
  // runs meanwhile.
  if (HealthRecorder* health = health_.load(); health != nullptr && result.ChangesApplied) {
    for (const ChangeRecord& c : *result.ChangesApplied) health->ReconcileChange(name, c.Action, c.Success);
  }
  if (result.Success) {
    logf("Successfully reconciled {} with {} changes", name,
         result.ChangesApplied ? result.ChangesApplied->size() : size_t{0});
  } else {
    logf("Reconciliation failed for {}: {}", name, result.ErrorMessage);
  }
  results.push_back(std::move(**outcome));
}

Status ReconcilerService::reconcileState() {
  logLine("Starting state reconciliation...");
  ValueMap current = collectCurrentState();

  HealthRecorder* health = health_.load();
  auto desired = api_.GetDesiredState(current);
  if (!desired) {
    if (health != nullptr) health->ReconcilePass(PassResult::Failed);
    return wrapFail("failed to get desired state", desired.error());
  }
  // The order matters, since each test dereferences what the one before found present. An absent
  // or empty configuration counts as a good pass.
  if (!desired->has_value() || !(*desired)->Config || (*desired)->Config->empty()) {
    logLine("No desired state configuration received from server");
    if (health != nullptr) health->ReconcilePass(PassResult::Ok);
    return {};
  }

  std::vector<ReconciliationResult> results;
  for (const auto& [name, config] : *(*desired)->Config) reconcileModule(name, config, results);
  if (health != nullptr) {
    // Two successes and one failure give ModuleFailed; an empty list gives Ok.
    bool failed = std::any_of(results.begin(), results.end(), [](const auto& r) { return !r.Success; });
    health->ReconcilePass(failed ? PassResult::ModuleFailed : PassResult::Ok);
  }

  if (!results.empty()) {
    // An undelivered report is only logged: the pass still succeeds, and the results are not kept
    // for the next one.
    if (auto st = api_.ReportReconciliationResults((*desired)->Version, results); !st) {
      logf("Failed to report reconciliation results: {}", st.error().message());
    }
  }
  logLine("State reconciliation completed successfully");
  return {};
}

}  // namespace halvora
