// Pieces shared by the files of the token store; not for use outside the package (tests excepted).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tokenstore/store.h"
#include "util/error.h"
#include "util/secret.h"

namespace brev::tokenstore::detail {

// The token and its generation as both rungs hold them: token, line feed, decimal generation.
util::SecretString encodeValue(std::string_view token, std::int64_t generation);

struct Decoded {
  util::SecretString token;
  std::int64_t generation = 0;
  std::optional<std::string> warning;
};
Decoded decodeValue(std::string_view value);

inline constexpr std::string_view kUnreadableGeneration =
    "stored agent token carries an unreadable generation — treating it as unknown; the next rotation will "
    "rewrite it";

// A read of the credential store for service "brevane": the value, or empty when there is no store or no
// entry; err is set only when the store could not be used.
struct KeychainValue {
  util::SecretString value;
  std::optional<util::Error> err;
};
KeychainValue keychainGet(const Store& s, std::string_view account);

// The common writer of the store's secret files: the config dir (0700), then an atomic, synced write with
// mode 0600. With replace off an existing file is never replaced (its EEXIST comes back wrapped).
util::Status writeSecretFile(std::string_view dir, std::string_view tmpPrefix, std::string_view path,
                             std::string_view label, std::string_view content, bool replace = true);

// A whole file of the config dir, read as platform::ReadStateFile reads it (a regular file of this user, at
// most 64 KiB, never through a link); the system's error (ENOENT for a missing one) otherwise.
util::Result<util::SecretString> readFile(const std::string& path);
// The same, with a missing file reported as `missing`.
util::Result<util::SecretString> readFileOr(const std::string& path, const util::Sentinel& missing);
// Whether a directory entry of that name exists (links are not followed).
bool entryExists(const std::string& path);
// Removes a file, ignoring the outcome.
void removeQuietly(const std::string& path);

// The result of finding nothing: the sentinel, or the unreachable credential store when the connection
// lived wholly off the file rung.
util::Error nothingStored(const Store& s, const util::Sentinel& sentinel, const std::optional<util::Error>& kcErr);

// The Agent key as text (standard base64, 44 characters) and back.
util::SecretString keyText(std::span<const std::uint8_t> key);
util::Result<util::SecretBytes> decodeKey(std::string_view text, std::string_view where);
util::Result<tokenstore::Mode> saveKey(const Store& s, std::span<const std::uint8_t> key);

util::Result<filelock::Release> lockSigningPin(const Store& s);
util::Status pinSigningKey(const Store& s, const SigningPin& pin);

// The name prefixes that the stale-temporary sweep removes.
extern const std::string_view kStaleTempPrefixes[13];

}  // namespace brev::tokenstore::detail
