// The generated operations, sent through a service client (the write operations' access to them).
#pragma once

#include <string>

#include "api/client.h"
#include "client/client.h"

namespace brev::client {

// The generated client on c's base URL with c as its sender. It refers to c and must not outlive it.
inline api::Client generatedOps(Client& c) {
  std::string base = c.options().BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Neither the URL nor the sender option can fail here: NewClient only appends the final "/".
  auto g = api::NewClient(std::move(base), {api::WithHTTPClient(&c)});
  return g ? std::move(*g) : api::Client{};
}

}  // namespace brev::client
