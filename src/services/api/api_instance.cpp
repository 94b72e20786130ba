// The process-wide ApiService, in its own file so that programs using only
// ApiService do not need the process-wide settings.
#include "core/singleton.h"
#include "services/api/api_service.h"

namespace halvora {
namespace {

ProcessInstance<ApiService> apiInstance;

}  // namespace

ApiService& GetApiInstance() {
  return apiInstance.get([] { return new ApiService(GetSettingsInstance()); });
}

void BindApiInstance(ApiService* owned) { apiInstance.bind(owned); }

}  // namespace halvora
