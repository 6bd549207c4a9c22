// The OS credential store on Linux: the Secret Service (GNOME Keyring, KWallet and others) reached through
// libsecret. Entries carry the attributes "service" and "account".
#pragma once

#include <string>
#include <string_view>

#include "tokenstore/keyring.h"

namespace brev::platform {

// The Keyring that the entry point puts into the App. A missing entry is ErrKeychainNotFound; a machine
// without libsecret has no credential store (reads find nothing, writes are refused); no session bus or no
// Secret Service is an error of the store, so secrets land in files.
//
// libsecret and GLib are loaded with dlopen on the first Get, Set or Delete, never at start: most runs
// never touch the credential store, and loading GLib and connecting to D-Bus would cost every one of them
// (`brev help` included). The program therefore does not link libsecret at all.
struct systemKeyring final : tokenstore::Keyring {
  util::Status Delete(std::string_view service, std::string_view account) override;
  util::Result<std::string> Get(std::string_view service, std::string_view account) override;
  util::Status Set(std::string_view service, std::string_view account, std::string_view value) override;
};

// The shared library the adapter loads; tests point it elsewhere to see a machine without libsecret.
// Read once, on the first use of the credential store.
extern const char* libsecretName;

}  // namespace brev::platform
