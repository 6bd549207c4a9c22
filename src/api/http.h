// The HTTP seam between the API operations and whatever sends them: a request, an answer and the
// sender interface. Bodies are held whole, so a request can be sent again for a retry.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/secret.h"
#include "util/url.h"

namespace brev::api {

// Header fields in the order they were set; names compare without regard to letter case. Values are held
// in wiping buffers, as some carry secrets (the bearer token, a successor token), and so is every copy of
// a request or answer.
struct Headers {
  std::vector<std::pair<std::string, util::SecretString>> fields;

  // The first value of the field, empty when absent. For a field that carries a secret use Secret.
  std::string Get(std::string_view name) const;
  // The same, in a wiping buffer.
  util::SecretString Secret(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field with this one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
};

// The cancellation and deadline that govern one call.
struct Context {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::shared_ptr<std::atomic<bool>> cancelled;

  bool Cancelled() const { return cancelled && cancelled->load(); }
  Context WithDeadline(std::chrono::steady_clock::time_point d) const {
    Context c = *this;
    if (!c.deadline || d < *c.deadline) c.deadline = d;
    return c;
  }
};

// Bodies are held in wiping buffers, as headers are: many carry a token, a proof, a code or a value, and
// every copy of a request or answer (a retry sends one again) is wiped with it.
struct Request {
  std::string method;
  util::URL url;
  Headers header;
  util::SecretString body;  // empty for no body
  Context ctx;
};

struct Response {
  int status = 0;
  Headers header;
  util::SecretString body;
};

// Sends one request and returns the answer as it came; an error means no answer.
struct HttpRequestDoer {
  virtual ~HttpRequestDoer() = default;
  virtual util::Result<Response> Do(Request& req) = 0;
};

using RequestEditorFn = std::function<util::Status(const Context&, Request&)>;

}  // namespace brev::api
