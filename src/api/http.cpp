/*
 * Keeps header fields in one list, searched from the front with letter case ignored. Adding
 * appends without looking for the name, so a field can occur more than once; lookups then return
 * the earliest value, and deletion removes every match. Replacing is built from deletion and
 * appending, so it also changes a field's place in the order.
 */
#include "api/http.h"

#include <algorithm>

#include "util/strings.h"

namespace brev::api {

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    // The std::string is a plain copy that isn't wiped when it is destroyed, which is why a value
    // that must stay in a wiping buffer goes through Secret.
    if (util::EqualFoldASCII(k, name)) return std::string(v);
  }
  // A field that is present with an empty value gives this same result, so only Has tells the two
  // cases apart.
  return {};
}

util::SecretString Headers::Secret(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (util::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return util::EqualFoldASCII(f.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Deleting first leaves exactly one value, at the end of the list: with fields A, B, A, Set("a",
  // x) leaves B, a. Both views are read again by Add after the old entries are gone, so neither
  // may point into an entry that Del removes.
  Del(name);
  Add(name, value);
}

// Since nothing is replaced, adding a name that is already present leaves the results of Get and
// Secret unchanged: they still return the earlier value.
void Headers::Add(std::string_view name, std::string_view value) { fields.emplace_back(name, util::SecretString(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields, [&](const auto& f) { return util::EqualFoldASCII(f.first, name); });
}

}  // namespace brev::api
