/*
 * Tests an id's form alone: the kind, an underscore, then 32 characters from a-z and 2-7.
 */
#include "util/canonicalid.h"

#include <algorithm>

namespace brev::util {

// The length test must stay first, since it keeps id[kind.size()] in range.
bool CanonicalID(std::string_view id, std::string_view kind) {
  constexpr std::size_t kBody = 32;
  if (id.size() != kind.size() + 1 + kBody) return false;
  if (!id.starts_with(kind) || id[kind.size()] != '_') return false;
  std::string_view body = id.substr(kind.size() + 1);
  return std::all_of(body.begin(), body.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
}

}  // namespace brev::util
