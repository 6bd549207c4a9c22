// The short prefix that begins every token and proof the service hands out ("brv_regproof_...",
// "brv_sponsor_...", "brv_regpickup_...", "brv_recproof_..."). The registration and recovery commands check
// answers against it; the service double of the tests reads this same line.
#pragma once

#include <string_view>

namespace brev::client {

inline constexpr std::string_view kServiceTokenPrefix = "brv_";

}  // namespace brev::client
