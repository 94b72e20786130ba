// Errors as values. An Error is a message plus, optionally, the error it wraps.
// Result<T> is expected<T, Error>; Status is Result<void>.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/expected.h"

namespace halvora {

class Error {
 public:
  // What kind of failure an error is, for callers that act on it rather
  // than report it. The kind of a wrapped error is its cause's.
  enum class Kind { Other, NotFound };

  Error() = default;
  explicit Error(std::string message, Kind kind = Kind::Other) : message_(std::move(message)), kind_(kind) {}

  // "context: <cause's message>", keeping the cause attached.
  static Error wrap(std::string_view context, const Error& cause) {
    Error e(std::string(context) + ": " + cause.message_, cause.kind_);
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  // A new message that already prints the cause somewhere inside it (for
  // texts such as "failed to set hostname: %v, output: %s").
  static Error withCause(std::string message, const Error& cause) {
    Error e(std::move(message), cause.kind_);
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  const std::string& message() const { return message_; }
  Kind kind() const { return kind_; }
  // The thing named (a file, a key) does not exist.
  bool isNotFound() const { return kind_ == Kind::NotFound; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  Kind kind_ = Kind::Other;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = expected<T, Error>;
using Status = expected<void, Error>;

inline unexpected<Error> fail(std::string message) {
  return unexpected<Error>(Error(std::move(message)));
}
inline unexpected<Error> fail(Error e) { return unexpected<Error>(std::move(e)); }

// "context: cause" as an unexpected value, for `return wrapFail("...", r.error());`.
inline unexpected<Error> wrapFail(std::string_view context, const Error& cause) {
  return unexpected<Error>(Error::wrap(context, cause));
}

}  // namespace halvora
