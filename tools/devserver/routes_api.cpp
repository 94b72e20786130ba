/*
 * Answers the agent's own calls. addApiRoutes ties each path to a function that gets the shared
 * ServerContext; handlers that need a body decode it first, then go to the data store, then reply.
 * Configured answers are read from their files on each request, so an edited file takes effect
 * without a restart. Queued tasks and state are removed as they are read, so they go out with one
 * update only.
 */
#include <fmt/format.h>
#include <openssl/rand.h>

#include "core/log.h"
#include "routes.h"
#include "wire_codec.h"

namespace halvora::devserver {
namespace {

// Gives 48 hex digits for 24 random bytes; the 02 in the format keeps leading zeros, so byte 10
// becomes "0a". An empty string means the random source failed, which registration answers with
// 500.
std::string randomKey() {
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

// The file's value, or the default when the file does not exist.
const Value& orDefault(const std::optional<Value>& file, const Value& fallback) {
  // The result refers to one of the two arguments, so both must outlive its use. Passing a
  // temporary as the fallback would leave a dangling reference.
  return file.has_value() ? *file : fallback;
}

// The decoded body, or an error answer already set.
std::optional<Value> bodyOrReply(const httplib::Request& req, httplib::Response& res) {
  auto body = decodeBody(req);
  if (!body) {
    replyError(res, body.error().status, body.error().message);
    return std::nullopt;
  }
  return std::move(*body);
}

// Tasks queued in queue/tasks.json: an object of key -> task, or a list of
// tasks keyed "task-1", "task-2", ...
ValueMap takeQueuedTasks(DataStore& store) {
  ValueMap tasks;
  // A queue file that cannot be read is logged and counts as no tasks, so the update is still
  // answered.
  auto queued = store.takeJson("queue/tasks.json");
  if (!queued) {
    logf("devserver: {}", queued.error().message());
    return tasks;
  }
  if (!queued->has_value()) return tasks;
  Value& v = **queued;
  if (v.isMap()) return v.asMap();
  if (v.isList()) {
    int n = 0;
    for (auto& t : v.asList()) tasks.emplace(fmt::format("task-{}", ++n), std::move(t));
  }
  return tasks;
}

// The body must decode, but nothing in it is used. "ca" is an empty string on plain HTTP.
void registration(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  auto body = bodyOrReply(req, res);
  if (!body) return;
  std::string key = randomKey();
  if (key.empty()) return replyError(res, 500, "no random source");
  reply(req, res, 200, Value(ValueMap{{"authKey", Value(key)}, {"ca", Value(ctx.caPath)}}));
}

void update(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  auto body = bodyOrReply(req, res);
  if (!body) return;
  // The key is looked for before the queue files are taken, so a request refused with 401 leaves
  // them for the next one.
  const std::string* key = body->findString("authKey");
  if (key == nullptr || key->empty()) return replyError(res, 401, "missing authKey");
  ValueMap answer{{"tasks", Value(takeQueuedTasks(ctx.store))}};
  auto state = ctx.store.takeJson("queue/state.json");
  if (!state) return replyError(res, 500, state.error().message());
  // "state" appears in the answer only when a state was queued; "tasks" is there even when empty.
  if (state->has_value()) answer.emplace("state", std::move(**state));
  reply(req, res, 200, Value(std::move(answer)));
}

void metrics(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  auto body = bodyOrReply(req, res);
  if (!body) return;
  // The submission is stored before the answer is chosen, so a client that gets a success status
  // can count on its file being there.
  if (auto s = ctx.store.storeNumbered("metrics", *body); !s) return replyError(res, 500, s.error().message());
  auto custom = ctx.store.readJson("metrics_response.json");
  if (!custom) return replyError(res, 500, custom.error().message());
  // Built once, on first use, then shared by the worker threads, which only read it.
  static const Value success(ValueMap{{"status", Value("success")}});
  reply(req, res, 200, orDefault(*custom, success));
}

void logsConfig(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  auto cfg = ctx.store.readJson("logs_config.json");
  if (!cfg) return replyError(res, 500, cfg.error().message());
  // Without a config file the agent is told that log collection is off and that no files are
  // watched.
  static const Value none(ValueMap{{"enabled", Value(false)}, {"watched_files", Value(ValueList{})}});
  reply(req, res, 200, orDefault(*cfg, none));
}

void desiredState(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  if (auto body = bodyOrReply(req, res); !body) return;
  auto desired = ctx.store.readJson("desired_state.json");
  if (!desired) return replyError(res, 500, desired.error().message());
  // A fixed status is sent with the file's content, or with {} when there is no file. With
  // --desired-state-status 503 a missing file thus gives 503, not 404.
  if (ctx.options.desiredStateStatus) {
    static const Value empty{ValueMap{}};
    return replyJson(res, *ctx.options.desiredStateStatus, orDefault(*desired, empty));
  }
  if (!desired->has_value()) return replyError(res, 404, "no desired state");
  replyJson(res, 200, **desired);
}

void reconciliationResult(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  auto body = bodyOrReply(req, res);
  if (!body) return;
  // Results are stored even when a fixed status makes the answer a failure: with
  // --reconciliation-status 500 the file is still written.
  if (auto s = ctx.store.storeNumbered("reconciliation", *body); !s) {
    return replyError(res, 500, s.error().message());
  }
  replyJson(res, ctx.options.reconciliationStatus.value_or(200), Value(ValueMap{{"status", Value("ok")}}));
}

}  // namespace

void addApiRoutes(httplib::Server& server, ServerContext& ctx) {
  // The returned handler copies the function pointer f, which is gone once bind returns, but only
  // refers to ctx, which the caller must keep alive.
  auto bind = [&ctx](void (*f)(ServerContext&, const httplib::Request&, httplib::Response&)) {
    return [&ctx, f](const httplib::Request& req, httplib::Response& res) { f(ctx, req, res); };
  };
  server.Post("/api/registration", bind(registration));
  server.Post("/api/update", bind(update));
  server.Post("/api/metrics", bind(metrics));
  server.Get("/api/logs/config", bind(logsConfig));
  server.Post("/api/desired-state", bind(desiredState));
  server.Post("/api/reconciliation-result", bind(reconciliationResult));
}

}  // namespace halvora::devserver
