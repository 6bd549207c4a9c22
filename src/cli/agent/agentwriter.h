// One command's authenticated writer: the Agent's identity, its service client, and whether it writes as
// the owner of its Tenant. Reads fill one of their own to follow signing links.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "cli/agent/writeflags.h"
#include "cli/core/app.h"
#include "cli/core/output.h"
#include "cli/vault/agentidentity.h"
#include "client/client.h"

namespace brev::cli {

// The keys are wiped when the writer goes, on every way out; close wipes them earlier, where a command is
// done with them before it ends (before a child runs, or when a write needs no key).
struct agentWriter {
  agentIdentity who;
  std::shared_ptr<client::Client> client;
  // True when this Agent writes as the owner of its Tenant.
  bool owner = false;

  agentWriter() = default;
  agentWriter(agentWriter&&) noexcept = default;
  agentWriter& operator=(agentWriter&&) noexcept = default;
  agentWriter(const agentWriter&) = delete;
  agentWriter& operator=(const agentWriter&) = delete;
  ~agentWriter() { close(); }

  // Overwrites the Agent private key and any owner Tenant private key with zeros.
  void close() { who.zeroKeys(); }
};

// This Agent's identity from the config dir: its key, the pinned Tenant and Agent ids and the signing pin
// (absent when none is held); no owner key, no broken chain. A failure is reported through `out` and its
// exit code comes back: no Agent key stored ends as not_authenticated (exit 4), a pin that cannot be read
// or a store error as a failure (exit 1).
std::expected<agentIdentity, int> agentIdentityFor(App& app, const output& out);

// Opens the writer of one write command: the token flag, the Agent's identity, the Agent client, the owner
// checks. Only a sealing writer keeps a usable private key (and needs a signing pin); the others come back
// with the key already wiped. A failure has been reported and its exit code comes back, every key wiped.
std::expected<agentWriter, int> openAgentWriter(App& app, const output& out, std::string_view command,
                                                writerKind kind, const writerFlags& flags);

}  // namespace brev::cli
