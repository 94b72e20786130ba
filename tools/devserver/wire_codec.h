// Request bodies and answers in the agent's two encodings: bodies are
// decoded by their Content-Type, answers encoded as the Accept header asks
// (MessagePack when it names application/x-msgpack, JSON otherwise).
#pragma once

#include <httplib.h>

#include <string>

#include "core/error.h"
#include "core/value.h"

namespace halvora::devserver {

// The decoded body; null for an empty body. Fails for a body in another
// media type (kind "unsupported") or one that does not decode.
struct BodyError {
  int status;  // 415 or 400
  std::string message;
};
expected<Value, BodyError> decodeBody(const httplib::Request& req);

// Encodes v as the request's Accept header asks and sets status and body.
void reply(const httplib::Request& req, httplib::Response& res, int status, const Value& v);
// Always JSON (the desired-state paths).
void replyJson(httplib::Response& res, int status, const Value& v);
// A JSON error object {"error": message}.
void replyError(httplib::Response& res, int status, const std::string& message);

}  // namespace halvora::devserver
