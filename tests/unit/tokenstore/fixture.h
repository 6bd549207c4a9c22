// The tests' config dir and credential store: a fresh directory per test and an in-memory credential
// store with injectable "not found" and failures.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <memory>

#include "../common/tempdir.h"
#include "platform/keyring.h"
#include "tokenstore/store.h"

namespace brev::tokenstore::testing {

struct MemKeyring : platform::Keyring {
  std::map<std::pair<std::string, std::string>, std::string> entries;
  std::optional<std::string> getFails, setFails, deleteFails;  // the error text of an injected failure
  int sets = 0, deletes = 0;

  util::Status Delete(std::string_view service, std::string_view account) override {
    ++deletes;
    if (deleteFails) return util::Fail(*deleteFails);
    if (entries.erase({std::string(service), std::string(account)}) == 0) return util::Fail(platform::ErrKeychainNotFound);
    return {};
  }
  util::Result<util::SecretString> Get(std::string_view service, std::string_view account) override {
    if (getFails) return util::Fail(*getFails);
    auto it = entries.find({std::string(service), std::string(account)});
    if (it == entries.end()) return util::Fail(util::Error::Wrap("item lookup: keychain entry not found",
                                                                 util::Error(platform::ErrKeychainNotFound)));
    return util::SecretString(it->second);
  }
  util::Status Set(std::string_view service, std::string_view account, std::string_view value) override {
    ++sets;
    if (setFails) return util::Fail(*setFails);
    entries[{std::string(service), std::string(account)}] = std::string(value);
    return {};
  }

  std::optional<std::string> at(const std::string& account) const {
    auto it = entries.find({"brevane", account});
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
};

// A store on a fresh config dir (not created yet): `store` with the in-memory credential store, `fileOnly`
// without one.
struct StoreFixture : ::testing::Test {
  testutil::TempDir tmp;
  std::string dir = tmp / "conf";
  std::shared_ptr<MemKeyring> kr = std::make_shared<MemKeyring>();
  Store store{dir, kr};
  Store fileOnly{dir, nullptr};

  void file(const std::string& name, const std::string& content) { testutil::WriteFileIn(dir, name, content); }
};

}  // namespace brev::tokenstore::testing
