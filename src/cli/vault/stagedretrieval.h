// A retrieval asked with --staged carries the candidate of a rotation (staged beside the current value)
// instead of the current value. Selecting it turns the candidates into the values that are opened and handed
// over, or refuses the answer as a whole: a staged read never falls back to the current value. get and run
// apply it to every retrieval they asked with --staged; rotation reuses it.
#pragma once

#include <string_view>

#include "api/retrievalrecords.h"
#include "cli/vault/decryptfailure.h"
#include "util/error.h"
#include "util/jsonrecord.h"

namespace brev::cli {

inline constexpr util::Sentinel errStagedRetrieval{
    "staged retrieval: missing or inconsistent candidate response; refusing live fallback"};

// Accepts only an answer without current values (no secrets, no secret_meta) whose staged values and
// staged_meta are both present, non-empty and matched key by key, each meta passing validStagedMeta and
// each value reading as JSON. Then secrets and secret_meta become the staged ones and staged and
// staged_meta are removed. Any other answer returns errStagedRetrieval and leaves the retrieval unchanged.
util::Status selectStagedRetrieval(api::Retrieval& retrieval);

// A candidate's meta: a canonical Secret id, a version from 2 to 2147483647 equal to staged_version, a
// canonical Agent id as its stager and a staging time. Other members are not looked at.
bool validStagedMeta(const api::RetrievalSecretMeta& meta);

// The staged value carried over unchanged as a current one; an error when its bytes are not JSON.
util::Result<util::RawJSON> asLiveSecret(const util::RawJSON& staged);

// How a refused selection ends the command: the login as a whole (no field type), stage payload, the
// error's sentence as the mismatch.
decryptFailure stagedRefusal(std::string_view name, std::string_view login, const util::Error& err);

}  // namespace brev::cli
