/*
 * Tests the names, ids and environment values of graph writes and turns service text into
 * printable form. Name checks build on names::Normalize, environment checks read their raw JSON
 * through graphString, and the functions keep no state.
 */
#include "cli/vault/graphnames.h"

#include "e2ee/methodtype.h"
#include "names/names.h"
#include "util/canonicalid.h"
#include "util/format.h"
#include "util/jsonread.h"
#include "util/utf8.h"

namespace brev::cli {

namespace {

bool envChar(char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') return true;
  return !first && c >= '0' && c <= '9';
}

}  // namespace

bool validGraphName(std::string_view name) {
  // A name that Normalize would change is refused, not repaired, so callers must normalize input
  // first.
  if (name.empty() || names::Normalize(name) != name) return false;
  // Units, not bytes: 100 characters above U+FFFF count 200 and pass, 101 count 202 and fail.
  return util::UTF16Units(name) <= kMaxGraphNameUnits;
}

std::string graphNameText(std::string_view name) {
  return validGraphName(name) ? std::string(name) : util::Quote(name);
}

bool sameName(std::string_view a, std::string_view b) {
  return names::EqualFold(names::Normalize(a), names::Normalize(b));
}

std::pair<std::string, bool> graphString(const util::RawJSON& raw, bool nullAllowed) {
  // Only the bare four bytes count as null; with spaces around them the value is refused further
  // down.
  if (raw.bytes == "null") return {"", nullAllowed};
  if (raw.bytes.empty() || !util::ValidJSON(raw.bytes)) return {"", false};
  util::JSONReader r(raw.bytes);
  if (r.Peek() != util::JSONKind::String) return {"", false};
  return {r.String(), true};
}

bool validGraphEnv(const util::RawJSON& raw) {
  auto [text, ok] = graphString(raw, true);
  if (!ok) return false;
  // This must precede the length test: null also yields empty text, which is refused when it comes
  // from an empty JSON string.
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

bool validDeleteTarget(std::string_view id, std::string_view name) {
  return util::CanonicalID(id, "tgt") && validGraphName(name);
}

bool validDeleteIdentity(std::string_view id, std::string_view name) {
  return util::CanonicalID(id, "idn") && validGraphName(name);
}

bool validDeleteMethod(std::string_view id, std::string_view methodType) {
  return util::CanonicalID(id, "am") && !e2ee::SecretTypes(methodType).empty();
}

std::string listText(std::string_view text) {
  return util::HoldsUnprintable(text) ? util::Quote(text) : std::string(text);
}

// Quoting keeps a Group named "-" distinct from no Group.
std::string groupColumn(const std::optional<std::string>& name) { return name ? util::Quote(*name) : "-"; }

}  // namespace brev::cli
