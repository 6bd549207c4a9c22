// The one canonical form of the names that people type and read (Credential names, logins, Group names,
// environment names of fields, addresses).
#pragma once

#include <string>
#include <string_view>

namespace brev::names {

// Drops bidirectional controls and tag characters, folds runs of control characters and line/paragraph
// separators into one space, trims edge characters from both ends and returns the NFC form.
std::string Normalize(std::string_view name);

// Whether Normalize trims the character from the ends of a name.
bool edge(char32_t c);

}  // namespace brev::names
