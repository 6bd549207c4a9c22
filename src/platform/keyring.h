// The OS credential store: one secret text per service and account. `Keyring` is the seam that the App
// holds and the token store reads through; `systemKeyring` is the Linux store behind it, the Secret Service
// (GNOME Keyring, KWallet and others) reached through libsecret, whose entries carry the attributes
// "service" and "account".
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/secret.h"

namespace brev::platform {

inline constexpr util::Sentinel ErrKeychainNotFound{"keychain entry not found"};

// A missing entry makes Get and Delete fail with ErrKeychainNotFound (or an error wrapping it); every other
// error means the store could not be used. The value Get returns is a secret and comes in a wiping buffer.
struct Keyring {
  virtual ~Keyring() = default;
  virtual util::Status Delete(std::string_view service, std::string_view account) = 0;
  virtual util::Result<util::SecretString> Get(std::string_view service, std::string_view account) = 0;
  virtual util::Status Set(std::string_view service, std::string_view account, std::string_view value) = 0;
};

// The Keyring that the entry point puts into the App. A missing entry is ErrKeychainNotFound; a machine
// without libsecret has no credential store (reads find nothing, writes are refused); no session bus or no
// Secret Service is an error of the store, so secrets land in files.
//
// libsecret and GLib are loaded with dlopen on the first Get, Set or Delete, never at start: most runs
// never touch the credential store, and loading GLib and connecting to D-Bus would cost every one of them
// (`brev help` included). The program therefore does not link libsecret at all.
struct systemKeyring final : Keyring {
  util::Status Delete(std::string_view service, std::string_view account) override;
  util::Result<util::SecretString> Get(std::string_view service, std::string_view account) override;
  util::Status Set(std::string_view service, std::string_view account, std::string_view value) override;
};

// The shared library the adapter loads; tests point it elsewhere to see a machine without libsecret.
// Read once, on the first use of the credential store.
extern const char* libsecretName;

}  // namespace brev::platform
