// Errors as values: a message, an optional identity (a sentinel that callers test with Is), an optional
// typed payload (tested with As), and an optional cause that the error wraps. Is and As look through the
// whole chain of causes, so wrapping an error keeps it testable.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace brev::util {

// A fixed error with its own identity. Define each as a namespace-scope constant and compare by address.
struct Sentinel {
  std::string_view text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  // A sentinel error: its text is the message and its address the identity.
  Error(const Sentinel& sentinel) : message_(sentinel.text), sentinel_(&sentinel) {}  // NOLINT: implicit on purpose

  // An error whose message is `message` and that wraps `cause` (Go's fmt.Errorf with %w).
  static Error Wrap(std::string message, Error cause) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }
  // The usual form "<prefix>: <cause's message>".
  static Error Wrapf(std::string_view prefix, Error cause) {
    std::string msg(prefix);
    msg += ": ";
    msg += cause.message_;
    return Wrap(std::move(msg), std::move(cause));
  }
  // An error that carries a value of type T; As<T>() finds it.
  template <class T>
  static Error Typed(T value, std::string message) {
    Error e(std::move(message));
    e.payload_ = std::make_shared<const T>(std::move(value));
    e.type_ = &typeid(T);
    return e;
  }
  // The same, wrapping `cause`: As<T>() finds the value, and Is/As still reach what the cause holds.
  template <class T>
  static Error Typed(T value, std::string message, Error cause) {
    Error e = Typed(std::move(value), std::move(message));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }
  // A sentinel error with a different message (the identity stays).
  static Error WithText(const Sentinel& sentinel, std::string message) {
    Error e(std::move(message));
    e.sentinel_ = &sentinel;
    return e;
  }
  // A sentinel error with its own message that also wraps `cause`, so that Is finds both (Go's
  // fmt.Errorf("%w: %w", sentinel, cause)).
  static Error WrapAs(const Sentinel& sentinel, std::string message, Error cause) {
    Error e = Wrap(std::move(message), std::move(cause));
    e.sentinel_ = &sentinel;
    return e;
  }

  const std::string& Message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  const Error* Cause() const { return cause_.get(); }

  // Whether this error or any error it wraps is `target`.
  bool Is(const Sentinel& target) const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->sentinel_ == &target) return true;
    }
    return false;
  }
  // The first payload of type T along the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->type_ != nullptr && *e->type_ == typeid(T)) return static_cast<const T*>(e->payload_.get());
    }
    return nullptr;
  }

 private:
  std::string message_;
  const Sentinel* sentinel_ = nullptr;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const void> payload_;
  const std::type_info* type_ = nullptr;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> Fail(const Sentinel& s) { return std::unexpected<Error>(Error(s)); }

}  // namespace brev::util
