#include "core/http/http_client.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/json.h"
#include "support/devserver_process.h"
#include "support/local_http_server.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using testing::LocalHttpServer;

std::unique_ptr<HttpClient> client(HttpClientOptions o = {}) {
  auto c = HttpClient::create(std::move(o));
  EXPECT_TRUE(c);
  return std::move(*c);
}

HttpRequest request(std::string method, std::string url,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

// Echoes what the server saw of the request as header lines.
void addEcho(httplib::Server& s) {
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    std::string out = req.method + " " + req.path + "\n";
    for (const auto& [k, v] : req.headers) out += k + ": " + v + "\n";
    out += "body-size: " + std::to_string(req.body.size()) + "\n";
    res.set_content(out, "text/plain");
  };
  s.Get("/echo", echo);
  s.Post("/echo", echo);
}

TEST(HttpClientTest, SendsOnlyTheHeadersAskedFor) {
  LocalHttpServer srv;
  addEcho(srv.server());
  srv.start();
  auto c = client();
  HttpRequest req;
  req.method = "POST";
  req.url = srv.url() + "/echo";
  req.body = std::string(2 << 20, 'x');  // large enough for an automatic Expect
  auto r = c->Do(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->statusLine, "200 OK");
  EXPECT_EQ(r->proto, "HTTP/1.1");
  EXPECT_NE(r->body.find("POST /echo\n"), std::string::npos);
  EXPECT_NE(r->body.find("body-size: 2097152\n"), std::string::npos);
  EXPECT_EQ(r->body.find("Content-Type"), std::string::npos) << r->body;
  EXPECT_EQ(r->body.find("Accept:"), std::string::npos) << r->body;
  EXPECT_EQ(r->body.find("Expect"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("User-Agent: halvora_agent/"), std::string::npos) << r->body;
  ASSERT_NE(r->header("content-type"), nullptr);
  EXPECT_EQ(*r->header("CONTENT-TYPE"), "text/plain");

  req.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  req.body = "{}";
  r = c->Do(req);
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("Accept: application/json\n"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("Content-Type: application/json\n"), std::string::npos) << r->body;
}

TEST(HttpClientTest, BasicAuthentication) {
  LocalHttpServer srv;
  addEcho(srv.server());
  srv.start();
  HttpRequest req;
  req.url = srv.url() + "/echo";
  req.auth = BasicAuth{"user", "p:ss"};
  auto r = client()->Do(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->body.find("Authorization: Basic dXNlcjpwOnNz\n"), std::string::npos) << r->body;
}

TEST(HttpClientTest, IgnoresProxiesOfTheEnvironment) {
  LocalHttpServer srv;
  addEcho(srv.server());
  srv.start();
  testing::ScopedEnv a("http_proxy", "http://127.0.0.1:1");
  testing::ScopedEnv b("HTTP_PROXY", "http://127.0.0.1:1");
  testing::ScopedEnv c("ALL_PROXY", "http://127.0.0.1:1");
  HttpRequest req;
  req.url = srv.url() + "/echo";
  auto r = client()->Do(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

TEST(HttpClientTest, ReusesConnectionsAcrossRequestsAndThreads) {
  LocalHttpServer srv;
  std::mutex mu;
  std::set<int> ports;
  srv.server().Get("/port", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    ports.insert(req.remote_port);
    res.set_content("ok", "text/plain");
  });
  srv.start();
  auto c = client();
  HttpRequest req;
  req.url = srv.url() + "/port";
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c->Do(req));
  EXPECT_EQ(ports.size(), 1u);

  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) ok += c->Do(req).has_value() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
  // Four threads at most need four connections, however many requests.
  EXPECT_LE(ports.size(), 5u);
}

TEST(HttpClientTest, LimitsRequestsInFlightPerHost) {
  LocalHttpServer srv;
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    int n = ++now;
    int m = most.load();
    while (n > m && !most.compare_exchange_weak(m, n)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    --now;
    res.set_content("ok", "text/plain");
  });
  srv.start();
  HttpClientOptions o;
  o.maxConnsPerHost = 2;
  auto c = client(o);
  HttpRequest req;
  req.url = srv.url() + "/slow";
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 6; ++t) threads.emplace_back([&] { ok += c->Do(req).has_value() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_LE(most.load(), 2);
}

TEST(HttpClientTest, TimeLimits) {
  // The server answers only when the test is over: past either limit.
  std::promise<void> over;
  std::shared_future<void> isOver = over.get_future().share();
  LocalHttpServer srv;
  srv.server().Get("/sleep", [isOver](const httplib::Request&, httplib::Response& res) {
    isOver.wait_for(std::chrono::seconds(30));
    res.set_content("late", "text/plain");
  });
  srv.start();
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  } release{over};
  HttpRequest req;
  req.url = srv.url() + "/sleep";

  HttpClientOptions headerLimit;
  headerLimit.responseHeaderTimeout = std::chrono::milliseconds(300);
  auto r = client(headerLimit)->Do(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + req.url + "\": timeout awaiting response headers");

  HttpClientOptions wholeLimit;
  wholeLimit.requestTimeout = std::chrono::milliseconds(300);
  r = client(wholeLimit)->Do(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Get \"" + req.url + "\": ")) << r.error().message();
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
}

TEST(HttpClientTest, RedirectRule) {
  LocalHttpServer srv;
  srv.server().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1].str());
    if (n == 0) return res.set_content("arrived", "text/plain");
    res.set_redirect("/hop/" + std::to_string(n - 1), 302);
  });
  srv.start();
  HttpClientOptions o;
  o.stopAfterRedirects = 3;
  auto c = client(o);
  HttpRequest req;
  req.url = srv.url() + "/hop/2";
  auto r = c->Do(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "arrived");
  EXPECT_EQ(r->url, srv.url() + "/hop/0");

  req.url = srv.url() + "/hop/3";
  r = c->Do(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + srv.url() + "/hop/0\": stopped after 3 redirects");

  o.stopAfterRedirects = 0;
  r = client(o)->Do(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(*r->header("Location"), "/hop/2");
}

TEST(HttpClientTest, StreamsTheBodyToASink) {
  LocalHttpServer srv;
  srv.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(300000, 'b'), "application/octet-stream");
  });
  srv.start();
  HttpRequest req;
  req.url = srv.url() + "/big";
  size_t got = 0;
  req.bodySink = [&](const HttpResponse& head, std::string_view piece) -> Status {
    EXPECT_EQ(head.status, 200);
    got += piece.size();
    return {};
  };
  auto r = client()->Do(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(got, 300000u);
  EXPECT_TRUE(r->body.empty());

  req.bodySink = [](const HttpResponse&, std::string_view) -> Status { return fail("disk full"); };
  r = client()->Do(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disk full");
}

TEST(HttpClientTest, RefusesWhatCannotBeSentSafely) {
  auto c = client();
  struct Case {
    HttpRequest req;
    const char* error;
  } cases[] = {
      {request("GET", "ftp://127.0.0.1/x"), R"(Get "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")"},
      {request("GET", "file:///etc/passwd"), R"(Get "file:///etc/passwd": unsupported protocol scheme "file")"},
      {request("POST", "http://127.0.0.1:1/x", {{"X-Key", "a\r\nInjected: 1"}}),
       R"(Post "http://127.0.0.1:1/x": invalid header field value for "X-Key")"},
  };
  for (const auto& cs : cases) {
    auto r = c->Do(cs.req);
    ASSERT_FALSE(r) << cs.req.url;
    EXPECT_EQ(r.error().message(), cs.error);
  }
}

TEST(HttpClientTest, AnOptionLibcurlRefusesEndsTheRequestUnsent) {
  LocalHttpServer srv;
  std::atomic<int> hits{0};
  srv.server().Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("ok", "text/plain");
  });
  srv.server().Post("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("ok", "text/plain");
  });
  srv.start();
  const std::string url = srv.url() + "/x";
  // Longer than libcurl takes for any string option.
  const std::string huge(9u << 20, 'a');
  const std::string refused = "A libcurl function was given a bad argument";

  HttpClientOptions longAgent;
  longAgent.userAgent = huge;
  auto r = client(longAgent)->Do(request("GET", url));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + url + "\": setting CURLOPT_USERAGENT failed: " + refused);

  auto c = client();
  HttpRequest req = request("POST", url);
  req.auth = BasicAuth{huge, "pw"};
  r = c->Do(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Post \"" + url + "\": setting CURLOPT_USERNAME failed: " + refused);
  EXPECT_EQ(hits.load(), 0) << "nothing was sent without its options";

  // The handle goes back clean: the next request on it has none of them.
  r = c->Do(request("GET", url));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "ok");
}

TEST(HttpClientTest, TransportErrorsNameMethodAndUrl) {
  auto r = client()->Do(request("DELETE", "http://127.0.0.1:1/gone"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Delete \"http://127.0.0.1:1/gone\": ")) << r.error().message();
}

// gzip of n zero bytes: a few KB on the wire.
std::string gzipZeros(size_t n) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[65536];
  for (size_t left = n;;) {
    const size_t chunk = std::min(left, zeros.size());
    zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
    zs.avail_in = static_cast<uInt>(chunk);
    left -= chunk;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
    if (flush == Z_FINISH && rc == Z_STREAM_END) break;
  }
  deflateEnd(&zs);
  return out;
}

TEST(HttpClientTest, AnswersBeyondTheBoundsAreRefused) {
  LocalHttpServer srv;
  srv.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1000, 'x'), "text/plain");
  });
  // 64 MiB of zeros packed into about 64 KB.
  const std::string bomb = gzipZeros(64u << 20);
  srv.server().Get("/bomb", [&bomb](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(bomb, "application/octet-stream");
  });
  srv.server().Get("/headers", [](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 3000; ++i) res.set_header("X-Filler-" + std::to_string(i), std::string(100, 'h'));
    res.set_content("ok", "text/plain");
  });
  srv.start();

  HttpClientOptions o;
  o.maxResponseBodyBytes = 999;
  HttpRequest req;
  req.url = srv.url() + "/big";
  auto r = client(o)->Do(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + req.url + "\": response body larger than 999 bytes");
  req.maxBodyBytes = 1000;
  EXPECT_TRUE(client(o)->Do(req)) << "a request may set its own bound";

  ASSERT_LT(bomb.size(), 1u << 20);
  req = HttpRequest{};
  req.url = srv.url() + "/bomb";
  r = client()->Do(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + req.url + "\": response body larger than 16777216 bytes")
      << "counted after decompression";

  req.url = srv.url() + "/headers";
  r = client()->Do(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + req.url + "\": response headers larger than 262144 bytes");
}

TEST(HttpClientTest, RedirectsNeverLeaveHttps) {
  testing::DevServer tls(HALVORA_DEVSERVER_BINARY, {"--tls"});
  testing::DevServer plain(HALVORA_DEVSERVER_BINARY);
  HttpClientOptions o;
  o.caPem = testing::readFileOrDie(tls.dataDir() + "/data/tls/ca.pem");
  auto c = client(o);
  HttpRequest req;
  req.method = "POST";
  req.body = "secret";
  req.url = tls.url() + "/redirect-to?to=" + plain.url() + "/status/200";
  auto r = c->Do(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Post \"" + plain.url() + "/status/200\": refusing to follow a redirect that leaves https");
  EXPECT_TRUE(plain.requests().empty()) << "nothing reached the plain server";

  req.url = tls.url() + "/redirect/1/status/200";
  r = c->Do(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200) << "redirects within https are followed";
}

TEST(HttpClientTest, UserInformationNeverShowsInErrors) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"http://admin:hunter2@127.0.0.1:1/api", "http://xxxxx@127.0.0.1:1/api"},
      {"http://token@127.0.0.1:1", "http://xxxxx@127.0.0.1:1"},
      {"http://127.0.0.1:1/a@b", "http://127.0.0.1:1/a@b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redactUrl(c.url), c.shown);
    auto r = client()->Do(request("GET", c.url));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("Get \"" + std::string(c.shown) + "\": ")) << r.error().message();
    EXPECT_EQ(r.error().message().find("hunter2"), std::string::npos);
  }
  auto bad = client()->Do(request("GET", "http://admin:hunter2@[::1"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("hunter2"), std::string::npos) << bad.error().message();
}

}  // namespace
}  // namespace halvora
