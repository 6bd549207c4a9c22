// The address matchers of a Credential, normalised the same way by `target create --matcher` and
// `save --address`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace brev::cli {

// The most address matchers one Credential carries.
inline constexpr std::size_t kMaxMatchers = 16;

// The values of a repeatable flag, in the order given.
struct matcherList {
  std::vector<std::string> values;

  // Appends one value; never refuses.
  util::Status Set(std::string_view value);
  // The values joined with ",".
  std::string String() const;
};

struct normalizedMatchers {
  std::vector<std::string> matchers;  // normalised, lower-cased, distinct, sorted by bytes
  std::string refusal;                // empty when the list is accepted
  bool tooMany = false;               // refused for holding more than kMaxMatchers values
};

// Each value in Normalize form, then fully lower-cased; an empty result or one met before refuses the whole
// list ("each --matcher must be a distinct host, host:port or *.wildcard"), as do more than 16 ("at most 16
// --matcher values"). The result is sorted by bytes; no value gives an empty list. Nothing else about a
// matcher's form is checked.
normalizedMatchers normalizeMatchers(const std::vector<std::string>& values);

}  // namespace brev::cli
