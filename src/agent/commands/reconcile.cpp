// halvora_agent reconcile: one desired-state reconciliation pass, now.
#include "agent/commands/commands.h"
#include "core/log.h"
#include "services/api/api_service.h"
#include "services/reconciler/reconciler.h"

namespace halvora {

// Builds its own reconciler from the shared registry, API and settings and calls reconcileState
// once. The constructor also takes the interval, though just one pass is requested here. A failed
// pass gives status 1.
int runReconcile(const cli::Invocation&) {
  logLine("Starting manual reconciliation...");
  SettingsService& settings = GetSettingsInstance();
  ReconcilerService reconciler(GetRegistryInstance(), GetApiInstance(), ReconcilerService::intervalFrom(settings.config()));
  if (auto st = reconciler.reconcileState(); !st) {
    logf("Reconciliation failed: {}", st.error().message());
    return 1;
  }
  logLine("Manual reconciliation completed successfully");
  return 0;
}

}  // namespace halvora
