/*
 * Holds the routes and hooks that serve tests of an HTTP client. addTestRoutes adds redirects and
 * fixed statuses. The two hooks surround the ordinary routes: addRawAnswers looks for a prepared
 * file before a route is chosen, and addRequestRecorder writes down the request and its status
 * once the answer is decided. The server has one slot for each kind of hook, so setting another of
 * the same kind would replace the one set here.
 */
#include <fmt/format.h>

#include <chrono>

#include "core/fs.h"
#include "core/timefmt.h"
#include "routes.h"
#include "wire_codec.h"

namespace halvora::devserver {
namespace {

// Request headers worth keeping; the server's own bookkeeping entries and
// credentials are left out.
Value headerMap(const httplib::Request& req) {
  ValueMap out;
  for (const auto& [k, v] : req.headers) {
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    std::string value = v;
    // Keeps only the scheme: "Basic abc" is recorded as "Basic (hidden)".
    if (k == "Authorization") value = value.substr(0, value.find(' ')) + " (hidden)";
    // Header names can repeat in a request; the record keeps the last value met.
    out.insert_or_assign(k, Value(value));
  }
  return Value(std::move(out));
}

}  // namespace

void addTestRoutes(httplib::Server& server, ServerContext&) {
  auto redirect = [](const httplib::Request& req, httplib::Response& res) {
    // The pattern admits one to three digits, so stoi cannot fail or overflow here.
    const int n = std::stoi(req.matches[1].str());
    const std::string rest = req.matches[2].length() > 0 ? req.matches[2].str() : std::string("/");
    // Counts down through the path: /redirect/3/x leads to /redirect/2/x, and /redirect/1/x to /x.
    // An N of 0 acts like 1, and without a path the last step is "/".
    std::string target = n > 1 ? fmt::format("/redirect/{}{}", n - 1, rest) : rest;
    // The query travels along with each step, so the final path receives it too.
    if (!req.params.empty()) {
      std::string query;
      for (const auto& [k, v] : req.params) {
        query.append(query.empty() ? "?" : "&").append(k).append("=").append(v);
      }
      target += query;
    }
    // 307 keeps the method and the body, so POSTs arrive as POSTs.
    res.status = 307;
    res.set_header("Location", target);
  };
  const char* redirectPattern = R"(/redirect/(\d{1,3})(/.*)?)";
  server.Get(redirectPattern, redirect);
  server.Post(redirectPattern, redirect);

  // A redirect to any URL (the "to" parameter), for clients that must refuse
  // some of them.
  auto redirectTo = [](const httplib::Request& req, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", req.get_param_value("to"));
  };
  server.Get("/redirect-to", redirectTo);
  server.Post("/redirect-to", redirectTo);

  auto status = [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1].str());
    // HTTP allows no body with 204 and 304, so those two are sent without one.
    if (res.status != 204 && res.status != 304) {
      res.set_content(fmt::format("devserver status {}", res.status), "text/plain");
    }
  };
  const char* statusPattern = R"(/status/([1-5]\d\d)(/.*)?)";
  server.Get(statusPattern, status);
  server.Post(statusPattern, status);
}

void addRawAnswers(httplib::Server& server, ServerContext& ctx) {
  // Handled ends the routing, so a file raw/api/update takes the place of the real update handler.
  // Unhandled passes the request on to the routes.
  server.set_pre_routing_handler([&ctx](const httplib::Request& req, httplib::Response& res) {
    // A path with ".." could name a file outside raw/, so it is not looked up there.
    if (req.path.find("..") != std::string::npos) return httplib::Server::HandlerResponse::Unhandled;
    const std::string file = ctx.store.path("raw" + req.path);
    auto body = readFile(file);
    if (!body) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 200;
    // The .gzip file is only a marker, and its content is not read. Nothing is compressed here:
    // raw/PATH must already hold the bytes to send, which also lets a test send a broken gzip
    // stream.
    if (pathExists(file + ".gzip")) res.set_header("Content-Encoding", "gzip");
    res.set_content(std::move(*body), "application/octet-stream");
    return httplib::Server::HandlerResponse::Handled;
  });
}

void addRequestRecorder(httplib::Server& server, ServerContext& ctx) {
  // Runs after the handler and before the answer is written, so a client
  // that has its answer finds the record in place.
  server.set_post_routing_handler([&ctx](const httplib::Request& req, httplib::Response& res) {
    ValueMap rec{{"time", Value(formatRfc3339(TimePoint::now()))},
                 {"method", Value(req.method)},
                 {"path", Value(req.path)},
                 {"headers", headerMap(req)},
                 {"status", Value(res.status)}};
    if (!req.params.empty()) {
      ValueMap q;
      for (const auto& [k, v] : req.params) q.insert_or_assign(k, Value(v));
      rec.emplace("query", Value(std::move(q)));
    }
    // Decodes the body again, apart from whatever the handler did with it. A body that does not
    // decode is kept as text under "raw_body", so refused requests are on record too; an empty
    // body is recorded as null.
    auto body = decodeBody(req);
    if (body) {
      rec.emplace("body", std::move(*body));
    } else {
      rec.emplace("raw_body", Value(req.body));
    }
    // A record that cannot be written is only reported on standard error; the client still gets
    // its answer.
    if (auto s = ctx.store.storeNumbered("requests", Value(std::move(rec))); !s) {
      fmt::print(stderr, "devserver: cannot store request: {}\n", s.error().message());
    }
  });
}

}  // namespace halvora::devserver
