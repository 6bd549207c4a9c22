/*
 * Narrows an opened login to the field asked for, and handles a login whose fields are spread over
 * several Methods. For the second case, wholeLogin turns the service's refusal into one group per
 * Method, the caller fetches and opens those groups, and mergeLogin folds the results back into
 * one record. A field type found in two Methods stops the merge, and sameFieldTwice then ends the
 * command before anything is delivered.
 */
#include "cli/read/field.h"

#include <algorithm>

#include "api/problem.h"
#include "api/retrievalrecords.h"
#include "cli/vault/fieldnames.h"
#include "client/errors.h"
#include "util/format.h"
#include "util/strings.h"

namespace brev::cli {

namespace {

constexpr std::size_t kMinChoices = 2;
constexpr std::size_t kMaxChoices = 10;

// A payload refusal of the login as a whole: the answer lacks what was to be handed over.
decryptFailure answerLacking(const api::Retrieval& retrieval, std::string mismatch) {
  decryptFailure f;
  f.stage = "payload";
  f.secretID = "unknown";
  f.target = retrieval.Target.Name;
  f.identity = retrieval.Identity.Name;
  f.mismatch = std::move(mismatch);
  return f;
}

}  // namespace

// Edits the table in place, but only once the asked type is known to be there, so a failure leaves
// it untouched. Asking for "ssh-key" also drops a "passphrase" entry.
std::optional<decryptFailure> keepField(const api::Retrieval& retrieval, openedTable& opened, std::string_view field) {
  if (field.empty()) {
    if (!opened.empty()) return std::nullopt;
    return answerLacking(retrieval, "the server answered without any field, so nothing was handed over");
  }
  std::string type = fieldTypeOf(field);
  if (!opened.contains(type)) {
    return answerLacking(retrieval, util::Sprintf("asked for the %s field, and the server answered without one", field));
  }
  // erase returns the next valid iterator, so the loop must not advance again after a removal.
  for (auto it = opened.begin(); it != opened.end();) {
    it = it->first == type ? std::next(it) : opened.erase(it);
  }
  return std::nullopt;
}

std::optional<std::vector<methodGroup>> wholeLogin(const util::Error& err, std::string_view target,
                                                   std::string_view login, std::string_view method,
                                                   std::string_view field, bool staged) {
  (void)login;
  if (!field.empty() || !method.empty()) return std::nullopt;
  const auto* apiErr = err.As<client::APIError>();
  if (apiErr == nullptr || apiErr->Code() != "ambiguous_selection") return std::nullopt;
  const api::Problem& p = apiErr->Problem;
  if (!p.Choices || !p.Among || *p.Among != "field") return std::nullopt;
  const auto& choices = *p.Choices;
  // Both bounds are inclusive: 2 to 10 choices are accepted, while 1 or 11 leave the error as an
  // ordinary refusal.
  if (choices.size() < kMinChoices || choices.size() > kMaxChoices) return std::nullopt;
  const auto& first = choices.front();
  std::vector<methodGroup> groups;
  for (const auto& c : choices) {
    if (!c.Identity || !c.Method || c.Method->empty() || !first.Identity) return std::nullopt;
    // Choices that differ only in letter case, such as "Admin" and "admin", count as one login; a
    // second login makes the whole answer unusable.
    if (util::ToLowerSimple(*c.Identity) != util::ToLowerSimple(*first.Identity)) return std::nullopt;
    groups.push_back(methodGroup{std::string(target), *c.Identity, *c.Method, "", staged});
  }
  return groups;
}

// Needs at least one result, and moves the fields out of them. When twice is set the merge is
// partial and must not be delivered.
mergedLogin mergeLogin(std::vector<groupResult>& results) {
  mergedLogin m;
  m.retrieval = results.front().retrieval;
  // Empties the maps copied from the first record; the loop refills them from every result, the
  // first included.
  m.retrieval.SecretMeta.emplace();
  m.retrieval.Secrets.emplace();
  for (auto& r : results) {
    for (auto& [type, field] : r.opened) {
      // Two Methods may each carry a passphrase, which must not count as a field held twice.
      if (type == "passphrase") continue;
      if (m.opened.contains(type)) {
        m.twice = type == "config-file" ? "file" : type;
        return m;
      }
      m.opened[type] = std::move(field);
    }
    if (r.retrieval.SecretMeta)
      for (const auto& [type, meta] : *r.retrieval.SecretMeta) (*m.retrieval.SecretMeta)[type] = meta;
    if (r.retrieval.Secrets)
      for (const auto& [type, raw] : *r.retrieval.Secrets) (*m.retrieval.Secrets)[type] = raw;
  }
  return m;
}

int sameFieldTwice(const output& out, std::string_view target, std::string_view login, std::string_view field) {
  return out.end(
      {.reason = "ambiguous",
       .code = "ambiguous_selection",
       .message = util::Sprintf("%s (login %s) holds the %s field twice, so brev cannot tell which one you mean; "
                                "nothing was handed over",
                                target, login, field),
       .hint = "name another field with --field, or ask the person you work for to remove one of the two in brevane"});
}

}  // namespace brev::cli
