// The development server's request handlers, grouped by who calls them.
#pragma once

#include <httplib.h>

#include <string>

#include "data_store.h"
#include "options.h"

namespace halvora::devserver {

struct ServerContext {
  Options options;
  DataStore& store;
  std::string caPath;  // the CA handed out at registration; empty for plain HTTP
};

// /api/...: what the agent talks to.
void addApiRoutes(httplib::Server& server, ServerContext& ctx);
// /admin/...: queueing tasks and server state.
void addAdminRoutes(httplib::Server& server, ServerContext& ctx);
// /loki/api/v1/push.
void addLokiRoutes(httplib::Server& server, ServerContext& ctx);
// /redirect/N/..., /status/N: behaviour for client tests.
void addTestRoutes(httplib::Server& server, ServerContext& ctx);
// Answers a path with the bytes of raw/<path> when that file exists (status
// 200, with "Content-Encoding: gzip" when raw/<path>.gzip exists too), for
// tests that play a hostile or broken server.
void addRawAnswers(httplib::Server& server, ServerContext& ctx);
// Stores every request under requests/ before its answer is sent.
void addRequestRecorder(httplib::Server& server, ServerContext& ctx);

}  // namespace halvora::devserver
