// What the app module's tests share: a program of this machine, a directory
// listing, and a module pointed at an "executable" of its own with a local
// server that serves /agent.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/http/http_client.h"
#include "modules/app/app_module.h"
#include "support/local_http_server.h"
#include "support/test_support.h"

namespace halvora::app::fixture {

using testing::LocalHttpServer;
using testing::TempDir;

// A program of this machine: the test binary itself.
inline const std::string& someProgram() {
  static const std::string bytes = [] {
    auto self = readFile("/proc/self/exe");
    return self ? *self : std::string();
  }();
  return bytes;
}

inline std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  if (d != nullptr) closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// An "executable" in a directory of its own, the module pointed at it, and a
// local server that serves /agent with whatever the test sets.
struct Fixture {
  TempDir dir;
  TempDir dpkg;  // an empty package database: no package owns the target
  std::string target = dir.write("agent", "old program", 0755);
  LocalHttpServer server;
  std::string served;
  long status = 200;
  std::atomic<int> requests{0};
  std::unique_ptr<HttpClient> http = *HttpClient::create({});
  ModuleContext context;
  AppOptions options;
  std::unique_ptr<AppModule> module;

  explicit Fixture(std::function<void(AppOptions&)> tune = {}) {
    server.server().Get("/agent", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.status = static_cast<int>(status);
      res.set_content(served, "application/octet-stream");
    });
    server.start();
    options.version = "2.0.4";
    options.build = "2026-05-05 15:30:29";
    context.http = http.get();
    options.executablePath = [this]() -> Result<std::string> { return target; };
    options.dpkgAdminDir = dpkg.path();
    if (tune) tune(options);
    module = std::move(*NewAppModule(context, options));
  }
  std::string url() const { return server.url() + "/agent"; }
  Result<Value> http_(const ValueMap& args) { return module->GetCommands()->at("http")(args); }
  Result<Value> file_(const ValueMap& args) { return module->GetCommands()->at("file")(args); }
  void expectUntouched() {
    EXPECT_EQ(testing::readFileOrDie(target), "old program");
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"agent"});
  }
};

}  // namespace halvora::app::fixture
