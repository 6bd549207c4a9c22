// The Recovery Kit: the one file that holds an agent-owned Tenant's Backup Code. It is reserved (created new
// and empty) before the service hears of anything, written, flushed and read back with its code before the
// service is asked to make what the code protects, and removed again when the flow ends without it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "util/error.h"
#include "util/secret.h"
#include "util/timeutil.h"

namespace brev::cli {

// Which command reserves a Kit; it decides the texts of the reservation errors.
enum class kitUse { Register, RecoverRequest };

// The error of a Kit whose file does not hold the code just made.
inline constexpr util::Sentinel ErrKitReadBack{"the Recovery Kit did not read back with its Backup Code"};

// One reserved Kit, owned by the run that reserved it. Moving it hands the file over; the destructor does not
// remove anything (a written Kit must outlive a crash or an uncertain ending): callers release explicitly.
struct recoveryKit {
  std::string path;        // absolute; what every message and record names
  platform::UniqueFd file;  // the new, empty file until write or release takes it

  // Writes the text, flushes the file and its directory, closes it, reads it back and checks that its
  // "Backup Code: " line parses to entropy. Called at most once. On failure the file stays as far as it
  // got; the caller decides whether to release it.
  util::Status write(std::string_view text, std::span<const std::uint8_t> entropy);
  // Closes the file when still held and removes it; never fails, may be called any number of times.
  void release();
};

// Creates the file new (exclusive, 0600, no directory made) at the path made absolute against the working
// directory, untrimmed. Errors carry the texts of the use: a blank path, or any other failure wrapping the
// system's error.
util::Result<recoveryKit> reserveRecoveryKit(std::string_view path, kitUse use);

// The Kit's sixteen lines, each ending in LF; the date on its "Created: " line is the UTC date of `created`.
util::SecretString recoveryKitText(std::string_view tenantID, std::string_view ownerAgentID,
                                   std::string_view mailboxLine, std::string_view backupCode,
                                   const util::Time& created);

// Whether one line of the Kit's text, white space trimmed, is "Backup Code: " and a code whose entropy is
// the given one.
bool kitHoldsCode(std::string_view content, std::span<const std::uint8_t> entropy);

// The hint of every reservation failure.
inline constexpr std::string_view kKitReserveHint =
    "name a new file in an existing directory: brev never overwrites a Recovery Kit";

}  // namespace brev::cli
