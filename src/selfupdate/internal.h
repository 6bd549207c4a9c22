// Small file helpers shared by the files of the package, and the reader and writer of the state file.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "selfupdate/state.h"
#include "util/error.h"

namespace brev::selfupdate::detail {

// Writes data to path through "." + the file's name + ".tmp." + random in the same directory: written,
// flushed to disk, given mode, renamed over path. The directory and its parents are created (0700) first.
// The temporary file is removed on any failure.
util::Status writeAtomic(const std::string& path, std::string_view data, mode_t mode);

// The state and the pending notice (its "notice" member) of the text of "state.json"; nothing when it is
// not an object whose members "last_check" (an RFC 3339 time), "latest", "result" (a known result word),
// "error" and "notice" are each absent, null or a string.
std::optional<std::pair<State, std::string>> decodeState(const std::string& text);
// The text of "state.json" for the state: one JSON object and a line feed, members left out when empty,
// bytes of the texts that are not UTF-8 written as U+FFFD.
std::string encodeState(const State& s);

}  // namespace brev::selfupdate::detail
