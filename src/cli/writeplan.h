// Pieces of planning a write that several writes share.
#pragma once

#include <string>

#include "util/error.h"
#include "util/jsonrecord.h"

namespace brev::cli {

// The normal form in which key expiries are compared: an absent value gives "absent", JSON null gives
// "null", a JSON string holding an RFC 3339 time (fraction allowed) gives that instant in UTC, written in
// RFC 3339 with as many fractional digits as it needs. Anything else is an error ("invalid expiry" for a
// value that is not a string). Two expiries are the same when both normalise and the texts are equal.
util::Result<std::string> expiryNormal(const util::RawJSON& raw);

}  // namespace brev::cli
