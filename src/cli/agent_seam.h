// Stand-ins for pieces of the Agent connection that registration shares with `connect`, until those land;
// this file goes then.
#pragma once

#include <span>
#include <string>

#include "tokenstore/store.h"
#include "util/error.h"
#include "util/io.h"
#include "util/secret.h"

namespace brev::cli::agentseam {

// The unreachable-keychain error when loading the token or the key fails that way.
util::Status keychainHoldsAnEnrollment(const tokenstore::Store& store);
// The key the store now loads must derive the expected public key.
util::Status verifyStoredKey(const tokenstore::Store& store, std::span<const std::uint8_t> expectedPublic);
// One notice line unless token and key both live in the keychain.
void writeStorageNotice(util::Writer& w, const tokenstore::Store& store, tokenstore::Mode tokenMode,
                        tokenstore::Mode keyMode);

}  // namespace brev::cli::agentseam
