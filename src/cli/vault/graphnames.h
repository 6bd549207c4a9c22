// The names and values a client puts into writes of the vault graph (Credential -> login -> field ->
// Secret): the rule every Credential, login and Group name follows, how two names are compared, and the
// environment base name of a field, which travels as a raw JSON value (a string, or null to clear it).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/jsonrecord.h"

namespace brev::cli {

// The longest graph name, in UTF-16 code units (a character above U+FFFF counts two).
inline constexpr std::size_t kMaxGraphNameUnits = 200;
// The longest environment base name, in bytes.
inline constexpr std::size_t kMaxGraphEnvBytes = 128;

// A name of the vault graph is non-empty, already in its Normalize form (no edge spaces, no controls, no
// bidi or tag characters, NFC) and at most 200 UTF-16 code units long.
bool validGraphName(std::string_view name);

// A name from the service as text output prints it: as it is when it is a valid graph name, else in its
// quoted form, so that a tab, a line break or an escape sequence in it can neither forge a line of
// tab-separated output nor reach the terminal.
std::string graphNameText(std::string_view name);

// Two names are the same when their Normalize forms are equal under Unicode simple case folding.
bool sameName(std::string_view a, std::string_view b);

// The text of a raw JSON string value. JSON null gives ("", nullAllowed); an absent value, a value of
// another kind or broken JSON gives ("", false).
std::pair<std::string, bool> graphString(const util::RawJSON& raw, bool nullAllowed);

// An environment base name: JSON null (which clears the name), or a JSON string of 1 to 128 ASCII letters,
// digits and underscores that does not begin with a digit.
bool validGraphEnv(const util::RawJSON& raw);

// The usage text that lists the method types: "--type must be password, ..., or config-file".
std::string methodTypeUsage();

// Empty when the text names one of the six method types exactly ("file" is not one), else the text of
// methodTypeUsage.
std::string methodTypeRefusal(std::string_view methodType);

// The tests of a service answer for a name (validCredential), one node at a time: a canonical id and a
// valid name, or a method type that holds at least one Secret type.
bool validDeleteTarget(std::string_view id, std::string_view name);
bool validDeleteIdentity(std::string_view id, std::string_view name);
bool validDeleteMethod(std::string_view id, std::string_view methodType);

// A service text (name, login, field type) as a column of text output: as it is, or in its quoted form
// when it holds a tab, a line break or another character that does not print.
std::string listText(std::string_view text);

// A Group's name as text output prints it: "-" for none, else its quoted form.
std::string groupColumn(const std::optional<std::string>& name);

}  // namespace brev::cli
