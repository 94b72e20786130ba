// A Loki push endpoint on loopback for the client and module tests: answers
// with the statuses a test queues (204 once the queue is empty) and keeps
// every request it received.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/local_http_server.h"

namespace halvora::logs {

class LokiSink {
 public:
  struct Received {
    std::string body;
    std::string authorization;
    std::string contentType;
    int status = 0;
  };

  LokiSink() {
    server_.server().Post("/loki/api/v1/push", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      int status = 204;
      if (!statuses_.empty()) {
        status = statuses_.front();
        statuses_.pop_front();
      } else if (always_ != 0) {
        status = always_;
      }
      received_.push_back(
          {req.body, req.get_header_value("Authorization"), req.get_header_value("Content-Type"), status});
      res.status = status;
      if (status != 204 && status != 200) res.set_content("entry out of order", "text/plain");
    });
    server_.start();
  }

  std::string endpoint() const { return server_.url() + "/loki/api/v1/push"; }
  void answer(std::initializer_list<int> statuses) {
    std::lock_guard lock(mu_);
    statuses_.insert(statuses_.end(), statuses);
  }
  // Every later request gets this status (0: back to 204).
  void answerAlways(int status) {
    std::lock_guard lock(mu_);
    always_ = status;
  }
  std::vector<Received> received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Every line delivered so far, in order of arrival.
  std::vector<std::string> lines(bool onlyAccepted = false) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : received_) {
      if (onlyAccepted && r.status != 204 && r.status != 200) continue;
      auto v = parseJson(r.body);
      if (!v) continue;
      for (const auto& stream : v->find("streams")->asList()) {
        for (const auto& pair : stream.find("values")->asList()) out.push_back(pair.asList().at(1).asString());
      }
    }
    return out;
  }

 private:
  testing::LocalHttpServer server_;
  std::mutex mu_;
  std::deque<int> statuses_;
  int always_ = 0;
  std::vector<Received> received_;
};

}  // namespace halvora::logs
