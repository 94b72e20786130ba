/*
 * Translates between HTTP bodies and Value for the route handlers. Requests are decoded by their
 * Content-Type, and reply picks MessagePack or JSON by the Accept header. replyJson and replyError
 * answer in JSON whatever the client accepts.
 */
#include "wire_codec.h"

#include "services/encoder/json_encoder.h"
#include "services/encoder/msgpack_encoder.h"

namespace halvora::devserver {
namespace {

// The media type of a Content-Type header value, without parameters.
std::string mediaType(const std::string& header) {
  // "Application/JSON ; charset=utf-8" becomes "application/json". Without a semicolon, find gives
  // npos and the whole header is kept.
  std::string t = header.substr(0, header.find(';'));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

}  // namespace

expected<Value, BodyError> decodeBody(const httplib::Request& req) {
  // An empty body is a null Value whatever its Content-Type, so a POST without a body is not
  // refused with 415.
  if (req.body.empty()) return Value();
  const std::string type = mediaType(req.get_header_value("Content-Type"));
  Value v;
  Status st;
  if (type == MessagePackEncoder::kContentType) {
    st = MessagePackEncoder().Unmarshal(req.body, v);
  } else if (type == JsonEncoder::kContentType) {
    st = JsonEncoder().Unmarshal(req.body, v);
  } else {
    return unexpected(BodyError{415, "unsupported content type \"" + type + "\""});
  }
  if (!st) return unexpected(BodyError{400, "cannot decode body: " + st.error().message()});
  return v;
}

void reply(const httplib::Request& req, httplib::Response& res, int status, const Value& v) {
  // Looks for the type anywhere in the header, without weighing q-values; a client naming both
  // types gets MessagePack.
  const bool msgpack = req.get_header_value("Accept").find(MessagePackEncoder::kContentType) != std::string::npos;
  if (!msgpack) return replyJson(res, status, v);
  auto body = MessagePackEncoder().Marshal(v);
  res.status = status;
  res.set_content(*body, std::string(MessagePackEncoder::kContentType));
}

void replyJson(httplib::Response& res, int status, const Value& v) {
  auto body = JsonEncoder().Marshal(v);
  // A value that cannot be encoded turns the answer into a 500, whatever status was asked for.
  if (!body) return replyError(res, 500, body.error().message());
  res.status = status;
  res.set_content(*body, std::string(JsonEncoder::kContentType));
}

void replyError(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(*JsonEncoder().Marshal(Value(ValueMap{{"error", Value(message)}})),
                  std::string(JsonEncoder::kContentType));
}

}  // namespace halvora::devserver
