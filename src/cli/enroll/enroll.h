// The steps of a connection that touch the config dir: opening an enrolment (never beside a connection
// hidden in an OS keychain this login cannot reach), staging a fresh Agent key before the service hears of
// it, promoting it once the person approved and reading it back to prove that the key this machine loads
// is the one registered, pinning the Tenant, Agent and API origin, reporting a connection left half made,
// and telling where the access token and the key ended up when they are not both in the OS keychain.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/agentrecords.h"
#include "api/sharedrecords.h"
#include "cli/core/app.h"
#include "cli/core/output.h"
#include "client/client.h"
#include "tokenstore/store.h"
#include "util/error.h"
#include "util/io.h"

namespace brev::cli {

// A fresh Agent key waiting in a staged file until the service accepted its public half.
struct stagedEnrollmentKey {
  util::Bytes publicKey;       // 32-byte X25519 public key
  std::string publicKeyText;   // the same in standard base64: what the service is sent
  tokenstore::StagedKey staged;
};

// The error of a read-back that found another key than the one registered; mode is where it was read.
struct storedKeyMismatch {
  std::string mode;
};

// One connect run.
struct enrollment {
  App* app = nullptr;
  output out;
  std::string baseURL;                      // the API base in use
  tokenstore::Store store;
  std::unique_ptr<client::Client> c;        // no token, no retries

  // Makes the staged key the Agent key and reads it back: where the key went, or the command has ended.
  step<tokenstore::Mode> promote(const stagedEnrollmentKey& key);
  // Ends a failed read-back; promoted is where the promotion put the key.
  int storedKeyRefused(const util::Error& err, tokenstore::Mode promoted) const;
  // Ends a failed store step after the promotion: the new key is in place, the old connection gone.
  int halfEnrolled(std::string_view what, const util::Error& err) const;
  // Pins the Tenant, the Agent and the API origin of the new connection.
  int pinIdentity(const api::EnrollmentSuccess& success) const;
};

// The enrolment of this run; a failure has been reported and the command has ended.
step<std::unique_ptr<enrollment>> newEnrollment(App& app, const output& out);

// The error that hides a connection in an OS keychain this login cannot reach (ErrKeychainUnreachable,
// from loading the access token or the Agent key); none otherwise.
util::Status keychainHoldsAnEnrollment(const tokenstore::Store& store);

// A new key pair with its private key in a staged file; on failure nothing is left behind.
util::Result<stagedEnrollmentKey> stageEnrollmentKey(const tokenstore::Store& store);

// Loads the Agent key as every later run will and checks its public key; a different key is an error
// carrying storedKeyMismatch.
util::Status verifyStoredKey(const tokenstore::Store& store, std::span<const std::uint8_t> expected);

// What the service is told about this machine when a key of it is registered: the program's version, the
// host name and the build's operating system and processor ("linux/amd64").
api::Fingerprint machineFingerprint(const App& app);

// How to remove an Agent key entry that the OS keychain would not let this program replace.
std::string staleKeychainKeyHint();

// One notice line on w when the access token or the key is kept in a file; nothing when both are in the
// OS keychain.
void writeStorageNotice(util::Writer& w, const tokenstore::Store& store, tokenstore::Mode tokenMode,
                        tokenstore::Mode keyMode);

}  // namespace brev::cli
