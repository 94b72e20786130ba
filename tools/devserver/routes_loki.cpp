/*
 * Plays the push endpoint of a Loki server. A request passes the basic-auth check first, then must
 * decode to an object with a "streams" list, and is stored whole under loki/ before the empty 204
 * answer.
 */
#include <openssl/crypto.h>

#include "core/json.h"
#include "routes.h"
#include "wire_codec.h"

namespace halvora::devserver {
namespace {

// Compares in time independent of where the texts differ.
bool sameSecret(const std::string& a, const std::string& b) {
  // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both texts.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void addLokiRoutes(httplib::Server& server, ServerContext& ctx) {
  server.Post("/loki/api/v1/push", [&ctx](const httplib::Request& req, httplib::Response& res) {
    const auto& o = ctx.options;
    const std::string pair = o.lokiUser + ":" + o.lokiPassword;
    const std::string expected = "Basic " + base64Encode(std::vector<uint8_t>(pair.begin(), pair.end()));
    // Empty credentials are refused before the comparison; otherwise an unset user and password
    // would match a header encoding just ":".
    if (o.lokiUser.empty() || o.lokiPassword.empty() ||
        !sameSecret(req.get_header_value("Authorization"), expected)) {
      res.set_header("WWW-Authenticate", "Basic realm=\"loki\"");
      return replyError(res, 401, "unauthorized");
    }
    auto body = decodeBody(req);
    if (!body) return replyError(res, body.error().status, body.error().message);
    const Value* streams = body->find("streams");
    if (streams == nullptr || !streams->isList()) return replyError(res, 400, "missing \"streams\"");
    if (auto s = ctx.store.storeNumbered("loki", *body); !s) return replyError(res, 500, s.error().message());
    res.status = 204;
  });
}

}  // namespace halvora::devserver
