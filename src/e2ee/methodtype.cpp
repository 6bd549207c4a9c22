/*
 * Answers questions about method types from one constant table. Parsing, Secret types and material
 * type share an exact-name lookup and copy their answer out of the matching row, while the name
 * list and the usage text follow the table's order. An unknown name gives an empty result, not an
 * error.
 */
#include "e2ee/methodtype.h"

#include <array>

namespace brev::e2ee {
namespace {

struct Row {
  std::string_view name;
  std::array<std::string_view, 2> secretTypes;  // empty names past the last
  std::string_view materialType;
};

// Read only; every accessor walks it from the first row.
const std::array<Row, 6> methodTypeTable{{
    {"password", {"password"}, "password"},
    {"password+totp", {"password", "totp"}, "password"},
    {"api-key", {"api-key"}, "api-key"},
    {"ssh-key", {"passphrase", "ssh-key"}, "ssh-key"},
    {"pgp-key", {"passphrase", "pgp-key"}, "pgp-key"},
    {"config-file", {"config-file"}, "config-file"},
}};

const Row* find(std::string_view name) {
  for (const Row& row : methodTypeTable) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace

std::vector<MethodType> MethodTypes() {
  std::vector<MethodType> out;
  for (const Row& row : methodTypeTable) out.emplace_back(row.name);
  return out;
}

std::optional<MethodType> ParseMethodType(std::string_view text) {
  if (const Row* row = find(text)) return MethodType(row->name);
  return std::nullopt;
}

std::vector<std::string> SecretTypes(std::string_view methodType) {
  std::vector<std::string> out;
  if (const Row* row = find(methodType)) {
    for (std::string_view t : row->secretTypes) {
      // A row with one secret, such as api-key, leaves its second slot an empty view; skipping it
      // gives one entry there and two for password+totp.
      if (!t.empty()) out.emplace_back(t);
    }
  }
  return out;
}

std::string MaterialType(std::string_view methodType) {
  const Row* row = find(methodType);
  return row != nullptr ? std::string(row->materialType) : std::string();
}

std::string MethodTypeUsage() {
  std::vector<MethodType> names = MethodTypes();
  std::string out = "--type must be ";
  // Joins every name but the last, which takes the "or" below.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  out += ", or " + names.back();
  return out;
}

}  // namespace brev::e2ee
