// The process's table of modules by name. The agent's LoadModules fills it
// once at start, before any other thread exists; afterwards it is only read,
// from any thread, without a lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/value.h"
#include "interfaces/module.h"

namespace halvora {

class Registry {
 public:
  // Offers one module: left out silently when it cannot run; a second module
  // of an existing name is reported on standard output and dropped.
  // REQUIRES: called before other threads start.
  void registerModules(std::unique_ptr<ModuleInterface> module);

  // Every registered module's data under its name, plus "modules": the list
  // of the registered names.
  ValueMap GetModuleData();

  // Runs one module command. Errors: "module '%s' not registered",
  // "module '%s' does not provide any commands",
  // "command '%s' not found in module '%s'".
  [[nodiscard]] Result<Value> RunCommand(const std::string& moduleName, const std::string& command,
                           const ValueMap& properties = {});

  // The registered module of that name, or nullptr.
  ModuleInterface* find(const std::string& name) const;
  // The registered module of that name if it is of type T, or nullptr.
  template <class T>
  T* findAs(const std::string& name) const {
    return dynamic_cast<T*>(find(name));
  }
  // Every registered module, in name order.
  std::vector<ModuleInterface*> modules() const;

 private:
  std::map<std::string, std::unique_ptr<ModuleInterface>> modules_;
};

// The process's registry, created (empty) on first use.
Registry& GetRegistryInstance();
// Makes the composition root's registry the process's (nullptr unbinds).
void BindRegistryInstance(Registry* owned);

}  // namespace halvora
