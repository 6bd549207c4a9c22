// JSON writing with the program's fixed rules: compact, one line; object members of a map in byte order of
// their names (nlohmann::json's default object is sorted that way); "<", ">" and "&" written as \u003c,
// \u003e and \u0026; U+2028 and U+2029 escaped; invalid UTF-8 written as U+FFFD.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace brev::util {

std::string JSONCompact(const nlohmann::json& value);
std::string JSONCompact(const nlohmann::ordered_json& value);
// One JSON string, quotes included, escaped by the same rules.
std::string JSONQuote(std::string_view text);

}  // namespace brev::util
