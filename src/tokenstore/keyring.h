// The OS credential store seam: service and account to one secret text.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace brev::tokenstore {

inline constexpr util::Sentinel ErrKeychainNotFound{"keychain entry not found"};

// A missing entry makes Get and Delete fail with ErrKeychainNotFound (or an error wrapping it); every other
// error means the store could not be used.
struct Keyring {
  virtual ~Keyring() = default;
  virtual util::Status Delete(std::string_view service, std::string_view account) = 0;
  virtual util::Result<std::string> Get(std::string_view service, std::string_view account) = 0;
  virtual util::Status Set(std::string_view service, std::string_view account, std::string_view value) = 0;
};

}  // namespace brev::tokenstore
