#include "modules/filewatch/config.h"

#include "modules/filewatch/state_manager.h"

namespace halvora::filewatch {

Config DefaultConfig() {
  return Config{true, {"/etc"}, getDefaultStateFile(), {"*.tmp", "*~", "/etc/shadow", "/etc/gshadow"}};
}

}  // namespace halvora::filewatch
