// An in-memory credential store for the tests, with injectable "not found" and failures.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "tokenstore/keyring.h"

namespace brev::tokenstore::testing {

// Keeps secrets in a map keyed by service and account, which a test may seed or inspect directly.
// Each override checks its injected failure before touching the map, so a refused Set or Delete
// leaves the entries as they were, yet its counter still rises and so counts attempts.
struct MemKeyring : Keyring {
  std::map<std::pair<std::string, std::string>, std::string> entries;
  std::optional<std::string> getFails, setFails, deleteFails;  // the error text of an injected failure
  int sets = 0, deletes = 0;

  util::Status Delete(std::string_view service, std::string_view account) override {
    ++deletes;
    if (deleteFails) return util::Fail(*deleteFails);
    if (entries.erase({std::string(service), std::string(account)}) == 0) return util::Fail(ErrKeychainNotFound);
    return {};
  }
  util::Result<std::string> Get(std::string_view service, std::string_view account) override {
    if (getFails) return util::Fail(*getFails);
    auto it = entries.find({std::string(service), std::string(account)});
    // Wrapped under a text of its own, while Delete returns the sentinel bare; callers have to
    // test with Is.
    if (it == entries.end()) return util::Fail(util::Error::Wrap("item lookup: keychain entry not found",
                                                                 util::Error(ErrKeychainNotFound)));
    return it->second;
  }
  util::Status Set(std::string_view service, std::string_view account, std::string_view value) override {
    ++sets;
    if (setFails) return util::Fail(*setFails);
    entries[{std::string(service), std::string(account)}] = std::string(value);
    return {};
  }

  // Skips getFails and looks only under the service "brevane", so stored entries stay visible
  // during an injected read failure.
  std::optional<std::string> at(const std::string& account) const {
    auto it = entries.find({"brevane", account});
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace brev::tokenstore::testing
