// The generated operations, sent through a service client (the write operations' access to them).
#pragma once

#include "api/client.h"
#include "client/client.h"

namespace brev::client {

// The generated operations of c, with c as their sender.
inline const api::Client& generatedOps(const Client& c) { return c.ops(); }

}  // namespace brev::client
