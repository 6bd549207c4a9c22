#include "util/json.h"

namespace brev::util {

namespace {

// The dump escapes quotes, backslashes and control characters itself; the characters handled here only
// ever appear inside strings, so they can be rewritten in the finished text.
std::string escapeExtras(const std::string& dumped) {
  std::string out;
  out.reserve(dumped.size());
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    char c = dumped[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
               (dumped[i + 2] == '\xa8' || dumped[i + 2] == '\xa9')) {
      out += dumped[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string JSONCompact(const nlohmann::json& value) {
  return escapeExtras(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string JSONCompact(const nlohmann::ordered_json& value) {
  return escapeExtras(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string JSONQuote(std::string_view text) { return JSONCompact(nlohmann::json(std::string(text))); }

}  // namespace brev::util
