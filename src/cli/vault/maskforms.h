// The forms under which a handed-over value can show up in a child's output: the strings run hides in what
// it relays of its child's output. They are secrets and stay in wiping strings.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "util/secret.h"

namespace brev::cli {

// The shortest line of a value that is hidden on its own; also the shortest beginning of a value that the
// final flush of run's masker hides rather than writes.
inline constexpr std::size_t kShortestLineForm = 8;

// The strings under which a value may be printed: the value itself and, for a value of several lines,
// each line with its surrounding white space removed when it is at least 8 bytes long and does not
// begin with "-----" (so a key block's armor lines stay visible while every body line is hidden even
// when printed alone).
std::vector<util::SecretString> maskForms(std::string_view value);

// For a value that arrives as a file: the value part of each assignment or JSON member line (keyValueOf),
// kept when at least 8 bytes long.
std::vector<util::SecretString> maskKeyValueForms(std::string_view value);

// The value of one line of a configuration file, as a view into the line: "NAME=value" or
// "export NAME=value" (the name non-empty and free of blanks), or a JSON member line "\"key\": value"
// with one trailing comma dropped; a value in matching double or single quotes loses them. Nothing for
// any other line, or when the value is empty.
std::optional<std::string_view> keyValueOf(std::string_view line);

}  // namespace brev::cli
