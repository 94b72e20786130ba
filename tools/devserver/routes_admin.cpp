/*
 * Lets a person or a test queue what the next /api/update answer will carry. Both routes read the
 * body through adminBody, check its shape and write a queue file under the store's queue lock; the
 * update handler later takes those files. Posted tasks are merged into the ones still waiting,
 * while a posted state replaces the waiting one.
 */
#include <fmt/format.h>

#include "core/json.h"
#include "routes.h"
#include "wire_codec.h"

namespace halvora::devserver {
namespace {

// Admin bodies are JSON; curl's default form type is taken as JSON too.
std::optional<Value> adminBody(const httplib::Request& req, httplib::Response& res) {
  // On nullopt the error answer is already set in res, so a caller has only to return.
  const std::string type = req.get_header_value("Content-Type");
  if (type.empty() || type.starts_with("application/x-www-form-urlencoded")) {
    auto v = parseJson(req.body);
    if (!v) {
      replyError(res, 400, v.error().message());
      return std::nullopt;
    }
    return withIntegers(std::move(*v));
  }
  auto v = decodeBody(req);
  if (!v) {
    replyError(res, v.error().status, v.error().message);
    return std::nullopt;
  }
  return std::move(*v);
}

// Without a key, takes the first free "task-N" counting from the queue's size plus one: with two
// tasks waiting it tries "task-3", then "task-4" if that is taken. A given key replaces a waiting
// task of the same name.
void addTask(ValueMap& queue, Value task, std::optional<std::string> key) {
  if (!key) {
    size_t n = queue.size();
    do key = fmt::format("task-{}", ++n);
    while (queue.contains(*key));
  }
  queue.insert_or_assign(*key, std::move(task));
}

}  // namespace

void addAdminRoutes(httplib::Server& server, ServerContext& ctx) {
  server.Post("/admin/tasks", [&ctx](const httplib::Request& req, httplib::Response& res) {
    auto body = adminBody(req, res);
    if (!body) return;
    if (!body->isMap() && !body->isList()) return replyError(res, 400, "expected an object or a list of tasks");
    // Reading, merging and writing happen under one lock; otherwise two posts could start from the
    // same queue and the later write would drop the other's tasks.
    auto st = ctx.store.withQueueLock([&]() -> Status {
      auto current = ctx.store.readJson("queue/tasks.json");
      if (!current) return fail(current.error());
      ValueMap queue;
      if (current->has_value() && (*current)->isMap()) queue = (*current)->asMap();
      // A queue file written by hand may be a list; its tasks get keys here, and the file is
      // written back as an object.
      if (current->has_value() && (*current)->isList()) {
        for (auto& t : (*current)->asList()) addTask(queue, std::move(t), std::nullopt);
      }
      if (body->isMap()) {
        for (auto& [k, t] : body->asMap()) addTask(queue, std::move(t), k);
      } else {
        for (auto& t : body->asList()) addTask(queue, std::move(t), std::nullopt);
      }
      return ctx.store.writeJson("queue/tasks.json", Value(std::move(queue)));
    });
    if (!st) return replyError(res, 500, st.error().message());
    replyJson(res, 200, Value(ValueMap{{"status", Value("queued")}}));
  });

  server.Post("/admin/state", [&ctx](const httplib::Request& req, httplib::Response& res) {
    auto body = adminBody(req, res);
    if (!body) return;
    if (!body->isMap()) return replyError(res, 400, "expected an object");
    auto st = ctx.store.withQueueLock([&] { return ctx.store.writeJson("queue/state.json", *body); });
    if (!st) return replyError(res, 500, st.error().message());
    replyJson(res, 200, Value(ValueMap{{"status", Value("queued")}}));
  });
}

}  // namespace halvora::devserver
