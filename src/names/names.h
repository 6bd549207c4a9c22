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

// The character's simple case folding (one character to one, as Unicode's CaseFolding.txt gives it in its
// C and S rows); a character without one folds to itself.
char32_t SimpleFold(char32_t c);

// Whether two texts are equal once every character is simply case-folded (an invalid byte counts as
// U+FFFD, as everywhere else). Neither text is normalised here.
bool EqualFold(std::string_view a, std::string_view b);

// Whether the character is a letter (Unicode general category Lu, Ll, Lt, Lm or Lo), a decimal digit (Nd)
// or a combining mark (Mn or Mc).
bool LetterDigitOrMark(char32_t c);

}  // namespace brev::names
