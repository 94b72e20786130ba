// The process-wide ApiService, in its own file so that programs using only
// ApiService do not need the process-wide settings.
#include <atomic>
#include <mutex>

#include "services/api/api_service.h"

namespace halvora {
namespace {

std::atomic<ApiService*> apiInstance{nullptr};
std::mutex apisMutex;

}  // namespace

ApiService& GetApiInstance() {
  if (ApiService* p = apiInstance.load(std::memory_order_acquire)) return *p;
  std::lock_guard lock(apisMutex);
  if (ApiService* p = apiInstance.load(std::memory_order_relaxed)) return *p;
  // Lives as long as the process: every thread may hold a reference.
  auto* p = new ApiService(GetSettingsInstance());
  apiInstance.store(p, std::memory_order_release);
  return *p;
}

}  // namespace halvora
