// The languages that the service's mails and accounts can use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brev::languages {

// The codes of the offered languages, in table order.
const std::vector<std::string>& Supported();
// True when code is exactly (letter case included) one of Supported().
bool IsSupported(std::string_view code);
// "en, de, ... bg or ru": the offered codes for a message.
std::string OneOf();
// "en|de|...|ru": the offered codes for usage texts.
std::string Usage();

}  // namespace brev::languages
