// Downloads streamed to a sink: only a 200 answer's body reaches it, hashed
// on the way, within the size bound.
#include "core/http/download.h"

#include <gtest/gtest.h>

#include "core/http/http_client.h"
#include "core/sha256.h"
#include "support/local_http_server.h"

namespace halvora {
namespace {

using testing::LocalHttpServer;

TEST(Download, OnlyTheBodyOfA200AnswerReachesTheSink) {
  const std::string big(300000, 'x');
  LocalHttpServer srv;
  srv.server().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  srv.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("an error page", "text/plain");
  });
  srv.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/file");
    res.set_content("a redirect page", "text/plain");
  });
  srv.start();
  auto client = HttpClient::create({});
  ASSERT_TRUE(client);

  struct Case {
    std::string path;
    long status;
    std::string sunk;
  } cases[] = {{"/file", 200, big}, {"/moved", 200, big}, {"/missing", 404, ""}};
  for (const auto& c : cases) {
    std::string sunk;
    auto d = download(**client, srv.url() + c.path, {1 << 20, std::chrono::seconds(30)}, [&](std::string_view piece) {
      sunk.append(piece);
      return Status{};
    });
    ASSERT_TRUE(d) << c.path << ": " << d.error().message();
    EXPECT_EQ(d->status, c.status) << c.path;
    EXPECT_TRUE(sunk == c.sunk) << c.path << " gave " << sunk.size() << " bytes";
    EXPECT_EQ(d->bytes, c.sunk.size()) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(d->sha256, sha256Hex(big)) << c.path;
    }
  }

  auto tooBig = download(**client, srv.url() + "/file", {1000, std::chrono::seconds(30)},
                         [](std::string_view) { return Status{}; });
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message(), "Get \"" + srv.url() + "/file\": response body larger than 1000 bytes");

  auto sinkFails = download(**client, srv.url() + "/file", {1 << 20, std::chrono::seconds(30)},
                            [](std::string_view) -> Status { return fail("disk full"); });
  ASSERT_FALSE(sinkFails);
  EXPECT_EQ(sinkFails.error().message(), "disk full");
}

TEST(Sha256, DigestsAndTheirWrittenForm) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 pieces;
  pieces.update("a");
  pieces.update("bc");
  EXPECT_EQ(pieces.hexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(isSha256Hex(sha256Hex("x")));
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                                std::string(63, 'a') + "g", std::string()}) {
    EXPECT_FALSE(isSha256Hex(bad)) << bad;
  }
}

}  // namespace
}  // namespace halvora
