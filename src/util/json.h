// JSON writing with the program's fixed rules: compact, one line; object members of a map in byte order of
// their names (nlohmann::json's default object is sorted that way); "<", ">" and "&" written as \u003c,
// \u003e and \u0026; U+2028 and U+2029 escaped; every byte that is not part of valid UTF-8 written as one
// U+FFFD; floating-point numbers in the shortest form that reads back, exponent form only below 1e-6 and
// from 1e21 on (30 is "30", 1e20 is "100000000000000000000").
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "util/secret.h"

namespace brev::util {

std::string JSONCompact(const nlohmann::json& value);
std::string JSONCompact(const nlohmann::ordered_json& value);
// One JSON string, quotes included, escaped by the same rules.
std::string JSONQuote(std::string_view text);
// The same string appended to a wiping buffer, for texts that are secret.
void AppendJSONQuoted(SecretString::Base& out, std::string_view text);

}  // namespace brev::util
