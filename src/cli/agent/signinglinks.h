// The walk of signing links: the pin moves forward one Tenant Key version at a time, each new signing key
// vouched for by the one trusted before it, and never to an older version.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "api/accountrecords.h"
#include "api/http.h"
#include "api/retrievalrecords.h"
#include "cli/agent/agentwriter.h"
#include "cli/core/app.h"
#include "client/client.h"
#include "client/vaultwrites.h"
#include "tokenstore/store.h"
#include "util/error.h"

namespace brev::cli {

// The vault signing keys the service serves.
using signingKeysFunc = std::function<util::Result<std::vector<api::TenantSigningKey>>(const api::Context&)>;

// The highest Tenant Key version that signed any value of the retrieval (totp entries aside); 0 when none.
std::int64_t highestSigner(const api::Retrieval& retrieval);

// The pin reached from the pinned key by verifying every link up to the target version; the error says
// where the chain breaks.
util::Result<tokenstore::SigningPin> walkSigningLinks(std::string_view tenantID, std::int64_t pinnedVersion,
                                                      std::span<const std::uint8_t> pinnedKey,
                                                      const std::vector<api::TenantSigningKey>& served,
                                                      std::int64_t target);

// Moves the writer's pin forward to the target version along verified links, on disk (a compare-and-set
// under the signing-key lock) and in the writer. A broken chain is no error: it is kept in the identity's
// chainBroken, and the values are refused when opened. A pin that moved meanwhile is an error wrapping
// ErrSigningPinMoved; the service's error comes back unchanged.
util::Status followSigningLinksTo(App& app, agentWriter& writer, std::int64_t target, const signingKeysFunc& keys);
// The same up to the highest version that signed the retrieval's values.
util::Status followSigningLinks(App& app, agentWriter& writer, const api::Retrieval& retrieval,
                                const signingKeysFunc& keys);

// Moves the writer's signing pin forward along verified links to the highest Tenant key version that the
// coverage's writer key or writer Grants name (unreadable ones are passed over), so that they open when
// the version is sealed. Run after reading a coverage, before sealing; the service's error comes back.
util::Status followWriterSigningLinks(App& app, agentWriter& writer, const client::WriterCoverage& coverage,
                                      client::Client& c);

}  // namespace brev::cli
