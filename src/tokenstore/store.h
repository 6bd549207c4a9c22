// Everything this client keeps on the machine, read and written through Store: the access token and the
// Agent key (each on the keychain rung, an entry of the OS credential store, or on the file rung, a 0600
// file in the config dir), keys waiting to become the Agent key, the pins, and the claim and recovery
// records of the flows that span several runs. A Store holds only its two fields; every operation reads
// and writes the files and the credential store afresh.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "filelock/filelock.h"
#include "platform/entries.h"
#include "platform/files.h"
#include "platform/keyring.h"
#include "util/error.h"
#include "util/secret.h"
#include "util/timeutil.h"

namespace brev::tokenstore {

// Where a secret was stored or found: "keychain" or "file".
using Mode = std::string_view;
inline constexpr Mode ModeKeychain = "keychain";
inline constexpr Mode ModeFile = "file";

// The credential store entries: service and accounts.
inline constexpr std::string_view kKeychainService = "brevane";
inline constexpr std::string_view kTokenAccount = "agent-token";
inline constexpr std::string_view kKeyAccount = "agent-key";

// The access token.
inline constexpr util::Sentinel ErrNoToken{"no access token stored"};
inline constexpr util::Sentinel ErrNotOlder{"stored access token is not older than the successor offered"};
inline constexpr util::Sentinel ErrKeychainUnreachable{"the OS keychain is not reachable from here"};
// The Agent key and the keys held for a flow.
inline constexpr util::Sentinel ErrNoKey{"no agent key stored"};
inline constexpr util::Sentinel ErrNoHeldKey{"no agent key is waiting for a sponsor"};
inline constexpr util::Sentinel ErrNoHeldRecoveryKey{"no agent key is waiting for a recovery"};
// The pins.
inline constexpr util::Sentinel ErrNoTenantPin{"no tenant id pinned"};
inline constexpr util::Sentinel ErrNoAgentPin{"no agent id pinned"};
inline constexpr util::Sentinel ErrNoServerPin{"no API origin pinned"};
// A tenant, agent or server pin, or the owner mark, that holds something else than its id or origin.
inline constexpr util::Sentinel ErrPinUnreadable{"a pin this machine holds is unreadable"};
inline constexpr util::Sentinel ErrNoSigningPin{"no vault fingerprint held"};
inline constexpr util::Sentinel ErrSigningPinUnreadable{"the vault fingerprint this machine holds is unreadable"};
inline constexpr util::Sentinel ErrSigningPinMoved{
    "the vault fingerprint this machine holds changed while it was being advanced"};
inline constexpr util::Sentinel ErrSigningPinBusy{
    "vault fingerprint is busy in another brev process; retry after it finishes"};
// The flow state.
inline constexpr util::Sentinel ErrNoClaim{"no Claim ticket was minted from this config dir"};
inline constexpr util::Sentinel ErrNoRecovery{"no owner recovery was started from this config dir"};
inline constexpr util::Sentinel ErrFlowBusy{
    "another brev run on this config dir is working on a recovery or a Claim"};
inline constexpr util::Sentinel ErrRegistrationBusy{
    "another brev run on this config dir is registering or waiting for its sponsor"};

// What Load returns.
struct Loaded {
  util::SecretString Token;        // never empty
  std::int64_t Generation = 0;     // 0: unknown
  tokenstore::Mode Mode;           // the rung it was read from
  std::vector<std::string> Warnings;  // empty, or the one unreadable-generation warning
};

// What LoadKey returns: the 32-byte Agent key and the rung it came from.
struct LoadedKey {
  util::SecretBytes Key;
  tokenstore::Mode Mode;
};

// The vault signing key this machine trusts.
struct SigningPin {
  std::string TenantID;
  std::int64_t KeyVersion = 0;
  util::Bytes PublicKey;  // Ed25519, 32 bytes
};

// The pending Claim ticket this machine minted.
struct ClaimState {
  std::string TicketID;
  util::SecretBytes Secret;  // 32 bytes
  util::Time ExpiresAt;
  std::string Origin;
};

// How a filed recovery re-keys the Tenant: "backup_code" or "fresh_key".
inline constexpr std::string_view KeyModeBackupCode = "backup_code";
inline constexpr std::string_view KeyModeFreshKey = "fresh_key";
struct KeyMode {
  std::string text;
  bool operator==(std::string_view s) const { return text == s; }
  // Written as its text unchanged.
  util::Result<std::string> MarshalJSON() const;
  // A JSON string holding one of the two words; anything else fails the whole reading.
  util::Status UnmarshalJSON(std::string_view data);
};

// What the service accepted when a recovery was filed.
struct RecoveryFiled {
  std::string RecoveryID;
  util::SecretString Token;  // the recovery token
  std::string AgentID;
  std::string PublicKey;
  std::string DisplayName;
  tokenstore::KeyMode KeyMode;
  std::int64_t TenantKeyVersion = 0;
  std::string SigningPublicKey;
  util::Time CompletableAt;
  util::Time ExpiresAt;
  std::string RecoveryKit;
};

// An owner recovery started from this config dir.
struct RecoveryState {
  std::string Server;
  std::string TenantID;
  std::string Language;
  util::Time AskedAt;
  std::optional<RecoveryFiled> Filed;
};

class StagedKey;
class TokenRecord;

struct Store {
  std::string ConfigDir;
  std::shared_ptr<platform::Keyring> Keyring;  // absent: every secret lives on the file rung

  // Paths of the files the store owns.
  std::string FilePath() const;             // token
  std::string KeyFilePath() const;          // agent-key
  std::string HeldKeyPath() const;          // agent-key.awaiting-sponsor
  std::string HeldRecoveryKeyPath() const;  // agent-key.awaiting-recovery
  std::string TenantPinPath() const;
  std::string AgentPinPath() const;
  std::string ServerPinPath() const;
  std::string OwnerPinPath() const;
  std::string SigningPinPath() const;
  std::string ClaimStatePath() const;
  std::string RecoveryStatePath() const;

  // --- The access token.
  // Stores the token: in the credential store when there is one, it takes the value and the Agent key is
  // not on the file rung; else in the file. The copy on the other rung is removed.
  util::Result<tokenstore::Mode> Save(std::string_view token, std::int64_t generation) const;
  util::Result<Loaded> Load() const;
  // Opens a record of every token stored from now on (see TokenRecord), under the token lock so that no
  // save falls between the token stored now, which the record starts with, and those it records. Errors:
  // the token lock's, or the system's for the record's file.
  util::Result<TokenRecord> RecordTokens() const;
  // Stores a successor that carries a generation, when the stored token is older. The load, the
  // comparison and the save happen under the token lock, so concurrent rotations never store an older
  // token over a newer one.
  util::Result<tokenstore::Mode> SaveIfNewer(std::string_view current, std::string_view successor,
                                             std::int64_t generation) const;
  // Checks the lock file every save of the token takes, without taking it: a command that may store a token
  // the service hands out calls it before its first request, so that a lock file brev must refuse (another
  // user's, a link, a directory) ends the command before the service rotates the token, never after. Its
  // refusal comes as Save's would ("lock access token: ..."); no lock file yet passes.
  util::Status CheckTokenLock() const;
  // Stores a successor that carries no generation, while the stored token is still `current`.
  util::Result<tokenstore::Mode> SaveIfCurrent(std::string_view current, std::string_view successor) const;
  // The credential store's error when it cannot be used; none without one, or when the token entry is
  // there or simply absent.
  util::Status KeychainUnreachable() const;
  bool TokenOnFileRung() const;
  bool KeyOnFileRung() const;

  // --- The Agent key.
  util::Result<StagedKey> StageKey(std::span<const std::uint8_t> key) const;
  util::Result<LoadedKey> LoadKey() const;
  util::Status HoldKeyForSponsor(std::span<const std::uint8_t> key) const;
  util::Result<util::SecretBytes> HeldKey() const;
  util::Result<tokenstore::Mode> PromoteHeldKey() const;
  void ForgetHeldKey() const;
  util::Status HoldKeyForRecovery(std::span<const std::uint8_t> key) const;
  util::Result<util::SecretBytes> HeldRecoveryKey() const;
  util::Result<tokenstore::Mode> PromoteHeldRecoveryKey() const;
  void ForgetHeldRecoveryKey() const;

  // --- The pins.
  util::Status PinTenant(std::string_view id) const;
  util::Result<std::string> PinnedTenant() const;
  util::Status PinAgent(std::string_view id) const;
  util::Result<std::string> PinnedAgent() const;
  util::Status PinServer(std::string_view origin) const;
  util::Result<std::string> PinnedServer() const;
  util::Status PinOwner(std::string_view agentID) const;
  bool OwnsTenant(std::string_view agentID) const;
  void ForgetOwner() const;
  // Removes the tenant, agent, server, signing-key and owner files; the token and the Agent key stay.
  void ForgetRegistration() const;
  util::Status PinSigningKey(const SigningPin& pin) const;
  // PinSigningKey as a compare-and-set, for a pin taken after a person confirmed it: writes only while the
  // file still reads as it did before the question: `expected` exactly (Tenant, version and key), or, with
  // no expected pin, no readable pin of pin's Tenant. Otherwise nothing is written and the error wraps
  // ErrSigningPinMoved.
  util::Status PinSigningKeyIfUnchanged(const std::optional<SigningPin>& expected, const SigningPin& pin) const;
  util::Result<SigningPin> PinnedSigningKey() const;
  // Moves the pin from `from` to the newer `to` unless another run moved it; returns the pin now held.
  util::Result<SigningPin> AdvanceSigningPin(const SigningPin& from, const SigningPin& to) const;
  util::Status ClearSigningPin() const;

  // --- The flow state.
  util::Status SaveClaim(std::string_view ticketID, std::span<const std::uint8_t> secret, const util::Time& expiresAt,
                         std::string_view origin) const;
  util::Result<ClaimState> LoadClaim() const;
  void ForgetClaim() const;
  util::Status SaveRecovery(std::string_view server, std::string_view tenantID, std::string_view language,
                            const util::Time& askedAt, const std::optional<RecoveryFiled>& filed) const;
  util::Result<RecoveryState> LoadRecovery() const;
  void ForgetRecovery() const;
  // The flow lock (claim and recovery), waited for up to 10 seconds; ErrFlowBusy when still held.
  util::Result<filelock::Release> LockFlow() const;
  // The registration lock, one try; ErrRegistrationBusy when held.
  util::Result<filelock::Release> LockRegistration() const;
};

// A new connection's key, on disk in a file of its own until the service accepted its public half.
class StagedKey {
 public:
  // Makes the staged key the Agent key; the staged file stays when that fails.
  util::Result<tokenstore::Mode> Promote() const;
  // Removes the staged file (a failed removal is ignored); the key in memory is untouched.
  void Discard() const;
  const std::string& Path() const { return path_; }

 private:
  friend struct Store;
  StagedKey(Store store, util::SecretBytes key, std::string path)
      : store_(std::move(store)), key_(std::move(key)), path_(std::move(path)) {}
  Store store_;
  util::SecretBytes key_;
  std::string path_;
};

// Every token the store takes while the record is open, for a reader in this process that must know each
// one however soon the next replaces it (run hides them in its child's output). The record is a file of the
// config dir, ".run-tokens.<16 hex digits>", mode 0600, locked by the open record: each save, under the token
// lock, appends its token to every record that is locked, before the token is stored, and removes those that
// nobody holds any more (left by a process that was killed). No token is in the file in clear: the file
// begins with the public half of an X25519 key made for this record, each save seals its token to it (HPKE
// base mode), and the private half lives only in this object's memory. A record whose first line is not such
// a key is not written to; an entry that does not open under the key is passed over. Not safe for use by two
// threads at once.
class TokenRecord {
 public:
  TokenRecord(TokenRecord&& o) noexcept;
  TokenRecord& operator=(TokenRecord&&) = delete;
  TokenRecord(const TokenRecord&) = delete;
  TokenRecord& operator=(const TokenRecord&) = delete;
  ~TokenRecord() { Close(); }

  // The tokens not told yet: at the first call the token stored when the record was opened (none when none
  // was), then every token saved since, in the order saved. One fstat when nothing new was saved.
  std::vector<util::SecretString> Fresh();
  // Removes the file, so that no later save writes to it; what it holds can still be read through Fresh.
  void Close();

 private:
  friend struct Store;
  void keep(std::string_view piece);  // onto the line not ended yet, as much as a token may hold
  TokenRecord(platform::UniqueFd dir, std::string name, std::string shown, platform::FileID id,
              platform::UniqueFd file, util::SecretBytes key)
      : dir_(std::move(dir)),
        name_(std::move(name)),
        shown_(std::move(shown)),
        id_(id),
        file_(std::move(file)),
        key_(std::move(key)) {}
  platform::UniqueFd dir_;  // the config dir, while the file is there
  std::string name_;        // empty once closed
  std::string shown_;
  platform::FileID id_;
  platform::UniqueFd file_;
  util::SecretBytes key_;       // the private key the tokens are sealed to
  std::uint64_t read_ = 0;      // how far the file has been read
  util::SecretString partial_;  // the beginning of a line not ended yet
  std::vector<util::SecretString> untold_;
};

// Removes, from dir, files that are not directories, whose names begin with a temporary prefix of the
// store's secret files, and that were last modified an hour or more before now. Every failure is ignored.
void pruneStaleTemps(std::string_view dir, const util::Time& now);

// Maps the outcome of taking a lock: held elsewhere becomes `busy`, other failures "<label>: <error>".
util::Error lockError(const util::Error& err, const util::Sentinel& busy, std::string_view label);

}  // namespace brev::tokenstore
