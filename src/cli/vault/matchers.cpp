/*
 * Gathers the raw flag values in order, then turns them into one canonical list or a refusal text,
 * never both.
 */
#include "cli/vault/matchers.h"

#include <algorithm>
#include <set>

#include "names/names.h"
#include "util/format.h"
#include "util/lowerfull.h"
#include "util/strings.h"

namespace brev::cli {

namespace {

constexpr std::string_view kDistinctMatcher = "each --matcher must be a distinct host, host:port or *.wildcard";

}  // namespace

util::Status matcherList::Set(std::string_view value) {
  values.emplace_back(value);
  return util::Status{};
}

std::string matcherList::String() const { return util::Join(values, ","); }

normalizedMatchers normalizeMatchers(const std::vector<std::string>& values) {
  normalizedMatchers out;
  std::set<std::string> seen;
  for (const auto& v : values) {
    std::string m = util::ToLowerFull(names::Normalize(v));
    // Duplicates are judged on the normalised text, so values that differ only in letter case
    // collide, and a refusal discards the matchers gathered so far.
    if (m.empty() || !seen.insert(m).second) return {{}, std::string(kDistinctMatcher)};
    out.matchers.push_back(std::move(m));
  }
  std::sort(out.matchers.begin(), out.matchers.end());
  // Counted after the loop, so a repeat among 17 values is refused as a repeat, with tooMany left
  // false.
  if (out.matchers.size() > kMaxMatchers) {
    return {{}, util::Sprintf("at most %d --matcher values", static_cast<int>(kMaxMatchers)), true};
  }
  return out;
}

}  // namespace brev::cli
