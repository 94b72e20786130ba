/*
 * Holds the modules in a map that owns them, keyed by the name each gave at registration.
 * RunCommand goes through find, which, like modules, hands out plain pointers that stay valid only
 * while the registry keeps the module.
 */
#include "services/registry/registry.h"

#include "core/log.h"
#include "core/singleton.h"

namespace halvora {

void Registry::registerModules(std::unique_ptr<ModuleInterface> module) {
  if (!module->CanRun()) return;
  std::string name = module->GetName();
  // The first module of a name stays; the later one is destroyed on return.
  if (modules_.contains(name)) {
    consolef("Can not read to modules with name: {}\n", name);
    return;
  }
  modules_.emplace(std::move(name), std::move(module));
}

ValueMap Registry::GetModuleData() {
  ValueMap data;
  ValueList names;
  for (const auto& [name, module] : modules_) {
    data.insert_or_assign(name, Value(module->CollectModuleData()));
    names.emplace_back(module->GetName());
  }
  // Written after the loop, so this key holds the name list whatever the modules are called.
  data.insert_or_assign("modules", Value(std::move(names)));
  return data;
}

// Looks up the module, its command table and the command in turn, each with its own error, then
// passes on the command's result unchanged.
Result<Value> Registry::RunCommand(const std::string& moduleName, const std::string& command,
                                   const ValueMap& properties) {
  ModuleInterface* module = find(moduleName);
  if (module == nullptr) return fail("module '" + moduleName + "' not registered");
  auto table = module->GetCommands();
  if (!table) return fail("module '" + moduleName + "' does not provide any commands");
  auto it = table->find(command);
  if (it == table->end()) return fail("command '" + command + "' not found in module '" + moduleName + "'");
  return it->second(properties);
}

ModuleInterface* Registry::find(const std::string& name) const {
  auto it = modules_.find(name);
  return it == modules_.end() ? nullptr : it->second.get();
}

std::vector<ModuleInterface*> Registry::modules() const {
  std::vector<ModuleInterface*> out;
  out.reserve(modules_.size());
  for (const auto& [name, module] : modules_) out.push_back(module.get());
  return out;
}

namespace {
ProcessInstance<Registry> registryInstance;
}  // namespace

Registry& GetRegistryInstance() {
  // Runs only when an instance is needed and none is bound or created yet.
  return registryInstance.get([] { return new Registry(); });
}

void BindRegistryInstance(Registry* owned) { registryInstance.bind(owned); }

}  // namespace halvora
