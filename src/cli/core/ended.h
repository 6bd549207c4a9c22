// The one shape of a command step that can end the command: it gives its value, or the command has ended
// (its failure, usage text or --no-wait report is already written) and only the exit code is left to return.
#pragma once

#include <expected>

namespace brev::cli {

// A step's value, or the exit code of the command that has ended.
template <class T = void>
using step = std::expected<T, int>;

// The command has ended with this exit code.
inline std::unexpected<int> ended(int code) { return std::unexpected(code); }

}  // namespace brev::cli
