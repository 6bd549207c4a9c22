/*
 * Converts between the command line's field names and field types and checks a --field value; the
 * two differ in a single pair, and other text passes both conversions unchanged, known or not.
 */
#include "cli/vault/fieldnames.h"

#include <algorithm>

#include "util/format.h"
#include "util/strings.h"

namespace brev::cli {

const std::vector<std::string>& fieldNames() {
  static const std::vector<std::string> names{"password", "totp", "api-key", "ssh-key", "pgp-key", "file"};
  return names;
}

std::string fieldTypeOf(std::string_view field) {
  return field == "file" ? std::string("config-file") : std::string(field);
}

std::string checkField(std::string_view verb, std::string_view field) {
  // An absent field is acceptable here, so a caller that needs one must test for it.
  if (field.empty()) return {};
  const auto& names = fieldNames();
  if (std::find(names.begin(), names.end(), field) != names.end()) return {};
  return util::Sprintf("%s: --field is one of %s, got %q", verb, util::Join(names, ", "), field);
}

std::string fieldNameOrEmpty(std::string_view fieldType) {
  if (fieldType == "config-file") return "file";
  return std::string(fieldType);
}

}  // namespace brev::cli
