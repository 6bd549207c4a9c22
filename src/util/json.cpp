#include "util/json.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "util/jsonrecord.h"
#include "util/utf8.h"

namespace brev::util {

namespace {

// Appends s as one JSON string: quotes, backslashes and control characters escaped (\b \f \n \r \t by
// their short forms), "<", ">" and "&" as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped, and every
// byte that is not part of valid UTF-8 replaced by its own U+FFFD.
template <class Out>
void appendQuoted(Out& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    auto [rune, width] = DecodeRune(s.substr(i));
    if (rune == kRuneError && width <= 1) {
      out += "\xEF\xBF\xBD";  // U+FFFD in UTF-8
      i += 1;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  out.push_back('"');
}

// A float in the fixed number form of the record writer; values JSON cannot hold (NaN, infinities) are
// written as null.
void appendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (auto text = jsondetail::floatText(v, false)) out += *text;
}

template <class J>
void appendValue(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        appendQuoted(out, it.key());
        out.push_back(':');
        appendValue(out, it.value());
      }
      out.push_back('}');
      return;
    }
    case nlohmann::detail::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        appendValue(out, item);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::detail::value_t::string:
      appendQuoted(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::detail::value_t::number_float:
      appendFloat(out, v.template get<double>());
      return;
    default:
      // null, booleans, integers and binary values: the library's own text is already the fixed form.
      out += v.dump();
      return;
  }
}

}  // namespace

std::string JSONCompact(const nlohmann::json& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

std::string JSONCompact(const nlohmann::ordered_json& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

std::string JSONQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendQuoted(out, text);
  return out;
}

void AppendJSONQuoted(SecretString::Base& out, std::string_view text) { appendQuoted(out, text); }

}  // namespace brev::util
