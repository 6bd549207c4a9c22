// Pieces shared by the files of the token store; not for use outside the package (tests excepted).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "configdir/configdir.h"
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

// The names of the store's files in the config dir.
inline constexpr std::string_view kTokenName = "token";
inline constexpr std::string_view kKeyName = "agent-key";
inline constexpr std::string_view kHeldKeyName = "agent-key.awaiting-sponsor";
inline constexpr std::string_view kHeldRecoveryKeyName = "agent-key.awaiting-recovery";
inline constexpr std::string_view kTenantName = "tenant";
inline constexpr std::string_view kAgentName = "agent";
inline constexpr std::string_view kServerName = "server";
inline constexpr std::string_view kOwnerName = "owner";
inline constexpr std::string_view kSigningKeyName = "signing-key";
inline constexpr std::string_view kClaimName = "claim.json";
inline constexpr std::string_view kRecoveryName = "recovery.json";

// The door of the store's config dir: every file of the store is opened through it.
inline configdir::Door door(const Store& s) { return configdir::Door{s.ConfigDir}; }

// The common writer of the store's secret files: the config dir (0700), then an atomic, synced write with
// mode 0600 of the file `name` in it. With replace off an existing file is never replaced (its EEXIST comes
// back wrapped).
util::Status writeSecretFile(const Store& s, std::string_view tmpPrefix, std::string_view name, std::string_view label,
                             std::string_view content, bool replace = true);

// A whole file of the config dir, read through its door (a regular file of this user that no one else may
// write, at most 64 KiB, never through a link, never waiting on a FIFO); the door's refusal or the system's
// error (ENOENT for a missing one) otherwise.
util::Result<util::SecretString> readFile(const Store& s, std::string_view name);
// The same, with a missing file reported as `missing`.
util::Result<util::SecretString> readFileOr(const Store& s, std::string_view name, const util::Sentinel& missing);
// Whether a directory entry of that name exists (links are not followed).
bool entryExists(const Store& s, std::string_view name);
// Removes a file of the config dir, ignoring the outcome.
void removeQuietly(const Store& s, std::string_view name);

// The result of finding nothing: the sentinel, or the unreachable credential store when the connection
// lived wholly off the file rung.
util::Error nothingStored(const Store& s, const util::Sentinel& sentinel, const std::optional<util::Error>& kcErr);

// The Agent key as text (standard base64, 44 characters) and back.
util::SecretString keyText(std::span<const std::uint8_t> key);
util::Result<util::SecretBytes> decodeKey(std::string_view text, std::string_view where);
util::Result<tokenstore::Mode> saveKey(const Store& s, std::span<const std::uint8_t> key);

// The token lock: every save of the token, and the opening of a TokenRecord, happen under it.
util::Result<filelock::Release> lockToken(const Store& s);
// Appends token (unless empty) to every TokenRecord of the config dir that a process holds, and removes the
// records nobody holds. Best effort: a record that cannot be written is passed over.
void tellRecords(const Store& s, std::string_view token);
// The first line of a record: its tag and the public key the tokens are sealed to.
std::string recordHeader(std::span<const std::uint8_t> publicKey);
// The public key of a record's first line (line feed included); none when it is not such a line.
std::optional<util::Bytes> recordHeaderKey(std::string_view header);
// The token sealed to a record's public key, as the text appended to the record; none when it cannot be
// sealed (a key that is not a usable X25519 key, a token longer than the token file may be).
std::optional<std::string> sealRecordEntry(std::span<const std::uint8_t> publicKey, std::string_view token);
// The token of one line of a record (without its line feed), opened with the record's private key; none when
// the line is not an entry sealed to that key.
std::optional<util::SecretString> openRecordEntry(std::span<const std::uint8_t> privateKey, std::string_view line);

util::Result<filelock::Release> lockSigningPin(const Store& s);
util::Status pinSigningKey(const Store& s, const SigningPin& pin);

// The name prefixes that the stale-temporary sweep removes.
extern const std::string_view kStaleTempPrefixes[13];

}  // namespace brev::tokenstore::detail
