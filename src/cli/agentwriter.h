// One command's authenticated writer: the Agent's identity, its service client, and whether it writes as
// the owner of its Tenant. Reads fill one of their own to follow signing links.
#pragma once

#include <memory>

#include "cli/agentidentity.h"
#include "client/client.h"

namespace brev::cli {

struct agentWriter {
  agentIdentity who;
  std::shared_ptr<client::Client> client;
  // True when this Agent writes as the owner of its Tenant.
  bool owner = false;
};

}  // namespace brev::cli
