/*
 * Checks a looked-up Credential, finds the login, method or Secrets a command means, and words the
 * endings that save and rotate share. Callers run validCredential first, then pick a login, then
 * search its methods. The pointers returned lead into the caller's Credential, which must stay
 * alive and unchanged while they are used. A step carries either such a result or the exit code of
 * an ending already printed.
 */
#include "cli/write/saverecord.h"

#include "cli/vault/graphnames.h"
#include "client/errors.h"
#include "e2ee/methodtype.h"
#include "names/names.h"
#include "util/canonicalid.h"
#include "util/format.h"

namespace brev::cli {

namespace {

// Asks what the method type may contain, not what a given method contains now.
bool holds(std::string_view methodType, std::string_view secretType) {
  for (const auto& t : e2ee::SecretTypes(methodType)) {
    if (t == secretType) return true;
  }
  return false;
}

}  // namespace

// One bad id, name or method type fails the whole answer. A Credential without logins passes, so
// the pickers must handle an empty list. The Secrets inside a method are not checked.
bool validCredential(const client::Credential& c) {
  if (!validDeleteTarget(c.Target.ID, c.Target.Name)) return false;
  for (const auto& login : c.Logins) {
    if (!validDeleteIdentity(login.ID, login.Name)) return false;
    for (const auto& m : login.AuthMethods) {
      if (!validDeleteMethod(m.ID, m.Type)) return false;
    }
  }
  return true;
}

// Three outcomes: a login, null when the named login is missing or there is none at all, or an
// ending when several exist and none was named. What null means is left to the caller: save writes
// a new login, while pickNamedLogin reports not found.
step<const client::CredentialLogin*> saving::pickLogin(const client::Credential& c) const {
  if (!request.login.empty()) {
    for (const auto& login : c.Logins) {
      if (names::EqualFold(login.Name, request.login)) return &login;
    }
    return nullptr;
  }
  if (c.Logins.empty()) return nullptr;
  if (c.Logins.size() == 1) return &c.Logins.front();
  std::string list;
  for (const auto& login : c.Logins) {
    if (!list.empty()) list += ", ";
    list += shellWord(login.Name);
  }
  return ended(
      out.end({.reason = "ambiguous",
               .code = "ambiguous_selection",
               .message = util::Sprintf("%s: %s has several logins; pick one with --login: %s",
                                        verb.empty() ? std::string("save") : verb, c.Target.Name, list)}));
}

step<std::string> saving::methodFor() const {
  if (request.field == "totp") {
    return ended(out.usageError(
        "save: a one-time code is saved beside a password; for a new login use --field password --totp-file <file>"));
  }
  // Saving both at once needs a method type that holds both. Otherwise the method takes the name
  // of its Secret type, so an ssh-key goes into a method of type "ssh-key".
  if (request.totpFile) return std::string("password+totp");
  return request.secretType;
}

int fieldTwice(const output& out, std::string_view verb, std::string_view credential, std::string_view login,
               std::string_view field) {
  return out.end(
      {.reason = "ambiguous",
       .code = "ambiguous_selection",
       .message = util::Sprintf("%s: %s (login %s) holds the %s field twice, so brev cannot tell which one you mean; "
                                "nothing was asked or changed",
                                verb, credential, login, field),
       .hint = "ask the person you work for to remove one of the two in brevane"});
}

// Returns the first method that fits by type, even if it already holds such a Secret; the caller
// has to rule that out first.
const client::CredentialMethod* holderOf(const client::CredentialLogin& login, std::string_view secretType) {
  for (const auto& m : login.AuthMethods) {
    if (holds(m.Type, secretType)) return &m;
  }
  return nullptr;
}

step<> unknownGroup(const output& out, const util::Error& err, const std::optional<client::WriteGroup>& group) {
  // An empty step means "not this case", so the caller still has err to report. Without a Group in
  // the request, a not_found cannot be about one.
  if (!group) return {};
  const auto* refusal = err.As<client::APIError>();
  // The code alone is not enough, as something else may be missing too. The resource must be
  // credential_group, and a refusal that names no resource counts as a different one.
  if (refusal == nullptr || refusal->Code() != "not_found" || refusal->Problem.Resource.value_or("") != "credential_group") {
    return {};
  }
  int code = out.diagnose("not_found", util::Sprintf("save: no Group %q in this Account; nothing was asked or saved", group->Name),
                          "ask the person you work for which Group it belongs in, or save without --group");
  return ended(code);
}

int notFoundName(const output& out, std::string_view message) {
  return out.diagnose("not_found", message, "brev list <address> shows what exists, or ask the person you work for");
}

step<const client::CredentialLogin*> pickNamedLogin(const output& out, std::string_view verb,
                                                    const client::Credential& c, std::string_view login,
                                                    std::string_view agentMay) {
  // Borrows pickLogin through a saving that has only the verb, the output and the login filled in.
  // That is all pickLogin reads; if it came to use the writer or the material, this call would
  // break.
  saving picking{.verb = std::string(verb), .out = out};
  picking.request.login = std::string(login);
  auto picked = picking.pickLogin(c);
  // Callers here need a login that exists, so null becomes an ending and a returned pointer is not
  // null.
  if (picked && *picked == nullptr) {
    return ended(notFoundName(
        out, util::Sprintf("no login %s in %s that this Agent may %s", shellWord(login), c.Target.Name, agentMay)));
  }
  return picked;
}

std::vector<const client::CredentialSecret*> loginSecrets(const client::CredentialLogin& login,
                                                          std::string_view secretType) {
  std::vector<const client::CredentialSecret*> found;
  for (const auto& m : login.AuthMethods) {
    for (const auto& s : m.Secrets) {
      // With no type given, passphrases are left out because each belongs to a key and is not a
      // field of its own: an ssh-key with its passphrase yields one entry. Asking for "passphrase"
      // by name still finds them.
      if (secretType.empty() ? s.Type != "passphrase" : s.Type == secretType) found.push_back(&s);
    }
  }
  return found;
}

}  // namespace brev::cli
