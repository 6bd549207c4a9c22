/*
 * Checks and compares names, and checks environment names and method types. Names are normalized
 * before they are compared, and their length is counted in UTF-16 units. A JSON value first goes
 * through graphString, which gives the decoded text and whether it was acceptable, and
 * validGraphEnv then applies its character and length rules.
 */
#include "cli/graphnames.h"

#include "e2ee/methodtype.h"
#include "names/names.h"
#include "util/jsonread.h"
#include "util/utf8.h"

namespace brev::cli {

namespace {

// A rune above U+FFFF takes a surrogate pair: "a" followed by U+1F600 counts 1 + 2 = 3 units,
// though it is 5 bytes of UTF-8.
std::size_t utf16Units(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto [r, w] = util::DecodeRune(s.substr(i));
    i += w;
    units += r > 0xFFFF ? 2 : 1;
  }
  return units;
}

bool envChar(char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') return true;
  return !first && c >= '0' && c <= '9';
}

}  // namespace

bool validGraphName(std::string_view name) {
  if (name.empty() || names::Normalize(name) != name) return false;
  return utf16Units(name) <= kMaxGraphNameUnits;
}

bool sameName(std::string_view a, std::string_view b) {
  return names::EqualFold(names::Normalize(a), names::Normalize(b));
}

std::pair<std::string, bool> graphString(const util::RawJSON& raw, bool nullAllowed) {
  if (raw.bytes == "null") return {"", nullAllowed};
  if (raw.bytes.empty() || !util::ValidJSON(raw.bytes)) return {"", false};
  util::JSONReader r(raw.bytes);
  if (r.Peek() != util::JSONKind::String) return {"", false};
  return {r.String(), true};
}

bool validGraphEnv(const util::RawJSON& raw) {
  auto [text, ok] = graphString(raw, true);
  if (!ok) return false;
  // Null passes here, ahead of the empty test below, because graphString gives it the same empty
  // text as "" has.
  if (raw.bytes == "null") return true;
  if (text.empty() || text.size() > kMaxGraphEnvBytes) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!envChar(text[i], i == 0)) return false;
  }
  return true;
}

std::string methodTypeUsage() { return e2ee::MethodTypeUsage(); }

std::string methodTypeRefusal(std::string_view methodType) {
  return e2ee::ParseMethodType(methodType) ? std::string() : methodTypeUsage();
}

}  // namespace brev::cli
