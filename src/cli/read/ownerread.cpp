// The owner's read, top to bottom: find the Credential, its login and the field's method; gather the parts
// (one Secret each, at its live or staged version); refuse a seed past its expiry and let the caller's check
// speak before anything is revealed; reveal and open each sealed part; read the one-time code last.
#include "cli/read/ownerread.h"
#include "api/retrievalrecords.h"
#include "api/vaultrecords.h"
#include "cli/vault/fieldnames.h"

#include <algorithm>

#include "cli/vault/decrypt.h"
#include "cli/write/saverecord.h"
#include "client/records.h"
#include "e2ee/errors.h"
#include "e2ee/wrap.h"
#include "names/names.h"
#include "util/encoding.h"
#include "util/format.h"
#include "util/strings.h"

namespace brev::cli {

namespace {

// One Secret to read, at the version the read asks for.
struct part {
  const api::Secret* secret = nullptr;
  std::int64_t version = 0;
};

template <class T>
bool live(const T& node) {
  return !node.DeletedAt.has_value();
}

template <class T>
std::vector<const T*> liveOf(const std::optional<std::vector<T>>& list) {
  std::vector<const T*> out;
  if (!list) return out;
  for (const auto& n : *list) {
    if (live(n)) out.push_back(&n);
  }
  return out;
}

decryptFailure failureOf(const api::Retrieval& r, std::string_view stage, std::string_view fieldType,
                         std::string_view secretID, std::string mismatch = {}) {
  decryptFailure f;
  f.stage = std::string(stage);
  f.typ = std::string(fieldType);
  f.secretID = std::string(secretID);
  f.target = r.Target.Name;
  f.identity = r.Identity.Name;
  f.mismatch = std::move(mismatch);
  return f;
}

std::optional<util::Bytes> decodeStd(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return util::Base64Decode(*text);
}

// The parts of the method: every live Secret at its version, or, for a staged read, those with a staged
// value that has not expired, at their staged version; sorted by type.
std::vector<part> gatherParts(const api::AuthMethod& method, bool staged, const util::Time& now) {
  std::vector<part> parts;
  for (const api::Secret* s : liveOf(method.Secrets)) {
    if (!staged) {
      parts.push_back({s, s->Version});
    } else if (s->StagedVersion && (!s->StagedExpiresAt || s->StagedExpiresAt->After(now))) {
      parts.push_back({s, *s->StagedVersion});
    }
  }
  std::sort(parts.begin(), parts.end(), [](const part& a, const part& b) { return a.secret->Type < b.secret->Type; });
  return parts;
}

// The secret_meta entries of the parts; a type listed twice is refused.
std::optional<decryptFailure> fillMeta(api::Retrieval& r, const api::AuthMethod& method, const std::vector<part>& parts) {
  r.SecretMeta.emplace();
  for (const part& p : parts) {
    api::RetrievalSecretMeta meta;
    meta.SecretId = p.secret->Id;
    meta.Version = p.version;
    meta.ExpiresAt = p.secret->ExpiresAt;
    if (method.EnvNames) {
      if (auto it = method.EnvNames->find(p.secret->Type); it != method.EnvNames->end()) meta.EnvName = it->second;
    }
    if (!r.SecretMeta->emplace(p.secret->Type, std::move(meta)).second) {
      return failureOf(r, "payload", "", "unknown", "the vault lists one field twice in one login");
    }
  }
  return std::nullopt;
}

// A one-time-code seed past its expiry ends the read before anything is revealed (exit 5).
step<> refuseExpiredSeed(const output& out, const api::Retrieval& r, const std::vector<part>& parts, bool staged,
                         const util::Time& now) {
  for (const part& p : parts) {
    if (p.secret->Type != "totp") continue;
    const auto& expires = staged ? p.secret->StagedExpiresAt : p.secret->ExpiresAt;
    if (!expires || expires->After(now)) continue;
    std::string when = util::FormatRFC3339(expires->UTC()).value_or("");
    return ended(out.diagnoseWithFields(
        "secret_expired",
        util::Sprintf("The one-time code field of %s (login %s) is past its expiry date. It needs a new value "
                      "before this Agent can use it.",
                      r.Target.Name, r.Identity.Name),
        {{"detail", util::Sprintf("the totp field of %s (login %s) expired %s; nothing was handed over",
                                  r.Target.Name, r.Identity.Name, when)}},
        "tell the person you work for; the field must get a new value"));
  }
  return {};
}

std::string shown(std::string_view fieldType) { return fieldNameOrEmpty(fieldType); }

// The parts' sealed values revealed and opened, in sorted order; the one-time code is not among them.
step<> revealParts(const output& out, client::Client& c, const std::vector<part>& parts, const api::Retrieval& r,
                   const agentIdentity& who, openedTable& opened) {
  for (const part& p : parts) {
    const std::string& type = p.secret->Type;
    if (type == "totp") continue;
    auto revealed = c.RevealSecret(api::Context{}, p.secret->Id, p.version);
    if (!revealed) return ended(out.fail(revealed.error()));
    auto plain = openOwnerReveal(*revealed, type, p.secret->Id, p.version, r, who);
    if (!plain) return ended(out.decryptFailed(plain.error()));
    opened[type] = openedText(std::move(*plain));
  }
  return {};
}

// The one-time code of the totp part, asked last with the validity capped at the seed's period.
step<> readCode(const output& out, client::Client& c, const part& p, std::int64_t minValidity,
                const api::Retrieval& r, openedTable& opened) {
  std::int64_t period = 30;
  if (p.secret->TotpParams && p.secret->TotpParams->Period >= 1) period = p.secret->TotpParams->Period;
  std::int64_t asked = std::min(minValidity, period);
  // The service may hold its answer until a code with that much validity begins.
  if (asked > 0) c.AllowServerHold(std::chrono::seconds(asked));
  auto code = c.OwnerTotpCode(api::Context{}, p.secret->Id, p.version, asked);
  if (!code) return ended(out.fail(code.error()));
  if (auto f = checkOwnerTotpCode(*code, p.secret->Id, p.version, r)) return ended(out.decryptFailed(*f));
  opened["totp"] = openedCode(code->Code, code->ExpiresIn);
  return {};
}

std::vector<std::string> handedTypes(const std::vector<part>& parts) {
  std::vector<std::string> types;
  for (const part& p : parts) {
    if (p.secret->Type != "passphrase") types.push_back(p.secret->Type);
  }
  return types;
}

}  // namespace

step<api::Target> ownerLookup(const output& out, client::Client& c, std::string_view name) {
  auto found = c.OwnerTargetByName(api::Context{}, std::string(name));
  if (!found) return ended(out.fail(found.error()));
  if (!*found || !live(**found)) {
    return ended(out.diagnose("not_found",
                              util::Sprintf("no Credential is named %q in this Account", util::TrimSpace(name)),
                              "brev list <address> shows what exists, or check the name"));
  }
  return std::move(**found);
}

step<const api::Identity*> ownerPickIdentity(const output& out, const api::Target& target, std::string_view login) {
  auto logins = liveOf(target.Identities);
  if (!util::TrimSpace(login).empty()) {
    std::string asked = names::Normalize(login);
    for (const api::Identity* i : logins) {
      if (names::EqualFold(i->Name, asked)) return i;
    }
    return ended(
        out.diagnose("not_found", util::Sprintf("%s has no login named %q", target.Name, asked), ""));
  }
  if (logins.size() == 1) return logins[0];
  if (logins.empty()) return ended(out.diagnose("not_found", target.Name + " has no login", ""));
  std::string message = target.Name + " has several logins; pick one of:";
  for (const api::Identity* i : logins) message += "\n  --login " + shellWord(i->Name);
  return ended(out.diagnose("ambiguous_selection", message, ""));
}

step<const api::AuthMethod*> ownerPickMethod(const output& out, const api::Target& target,
                                             const api::Identity& identity, std::string_view field) {
  auto methods = liveOf(identity.AuthMethods);
  std::string asked = util::ToLowerASCII(util::TrimSpace(field));
  if (!asked.empty()) {
    std::vector<const api::AuthMethod*> holders;
    for (const api::AuthMethod* m : methods) {
      auto secrets = liveOf(m->Secrets);
      if (std::any_of(secrets.begin(), secrets.end(), [&](const api::Secret* s) { return s->Type == asked; })) {
        holders.push_back(m);
      }
    }
    if (holders.size() == 1) return holders[0];
    if (holders.size() > 1) return ended(fieldTwice(out, "get", target.Name, identity.Name, shown(asked)));
    for (const api::AuthMethod* m : methods) {
      if (m->Type == asked) return m;
    }
    return ended(out.diagnose(
        "not_found", util::Sprintf("%s (login %s) has no %s field", target.Name, identity.Name, shown(asked)), ""));
  }
  if (methods.size() == 1) return methods[0];
  if (methods.empty()) {
    return ended(
        out.diagnose("not_found", util::Sprintf("%s (login %s) holds no field", target.Name, identity.Name), ""));
  }
  std::string message = util::Sprintf("%s (login %s) keeps its fields apart; pick one of:", target.Name, identity.Name);
  for (const api::AuthMethod* m : methods) {
    for (const api::Secret* s : liveOf(m->Secrets)) {
      if (s->Type == "passphrase") continue;
      message += "\n  --login " + shellWord(identity.Name) + " --field " + shellWord(shown(s->Type));
    }
  }
  return ended(out.diagnose("ambiguous_selection", message, ""));
}

step<const api::Secret*> ownerPickTotp(const output& out, const api::Target& target, const api::Identity& identity) {
  std::vector<const api::Secret*> found;
  for (const api::AuthMethod* m : liveOf(identity.AuthMethods)) {
    for (const api::Secret* s : liveOf(m->Secrets)) {
      if (s->Type == "totp") found.push_back(s);
    }
  }
  if (found.size() == 1) return found[0];
  if (found.size() > 1) return ended(fieldTwice(out, "get", target.Name, identity.Name, "totp"));
  return ended(out.diagnose(
      "not_found", util::Sprintf("%s (login %s) has no totp field", target.Name, identity.Name), ""));
}

std::expected<util::SecretString, decryptFailure> openOwnerReveal(const client::RevealedSecret& revealed,
                                                                  std::string_view fieldType,
                                                                  std::string_view secretID, std::int64_t version,
                                                                  const api::Retrieval& r, const agentIdentity& who) {
  auto mismatch = [&](std::string text) {
    return std::unexpected(failureOf(r, "payload", fieldType, secretID, std::move(text)));
  };
  auto fail = [&](std::string_view stage) { return std::unexpected(failureOf(r, stage, fieldType, secretID)); };
  if (revealed.Type != fieldType) return mismatch(util::Sprintf("the reveal answered a %s field", shown(revealed.Type)));
  if (revealed.Version != version) {
    return mismatch(util::Sprintf("asked for version %d, the reveal answered version %d", version, revealed.Version));
  }
  if (revealed.TargetId != r.Target.Id || revealed.IdentityId != r.Identity.Id ||
      revealed.AuthMethodId != r.AuthMethod.Id) {
    return mismatch("the reveal answered for another login");
  }
  if (revealed.Value) return mismatch("the server answered it in plaintext, which only a totp seed carries");
  auto ciphertext = decodeStd(revealed.Ciphertext);
  if (!ciphertext || !revealed.DekWrap || !revealed.TenantKeyVersion) return fail("framing");
  if (who.signingPin) {
    wireEntry entry;
    entry.Signature = revealed.Signature;
    if (auto f = verifyWriter(fieldType, entry, secretID, version, *ciphertext, who, r)) return std::unexpected(*f);
  }
  auto wrap = decodeStd(revealed.DekWrap);
  if (!wrap) return fail("framing");
  if (!who.owner || *revealed.TenantKeyVersion != who.owner->version) return fail("unwrap");
  e2ee::DekWrapBinding binding{who.tenantID, std::string(secretID), version, "tenant_key", who.tenantID,
                               who.owner->version};
  auto dataKey = e2ee::Unwrap(who.owner->privateKey, binding.Bytes(), *wrap);
  if (!dataKey) return fail(dataKey.error().Is(e2ee::ErrMalformedWrap) ? "framing" : "unwrap");
  auto plain = e2ee::OpenAEAD(*dataKey, e2ee::PayloadAAD(who.tenantID, secretID, version), *ciphertext);
  if (!plain) return fail("payload");
  // The data key and the plaintext bytes wipe themselves as their buffers go.
  return util::SecretString(util::AsText(*plain));
}

std::optional<decryptFailure> checkOwnerTotpCode(const api::OwnerTotpCode& answer, std::string_view secretID,
                                                 std::int64_t version, const api::Retrieval& r) {
  if (answer.SecretId != secretID) return failureOf(r, "payload", "totp", secretID, "the code answered for another field");
  if (answer.Version != version) {
    return failureOf(r, "payload", "totp", secretID,
                     util::Sprintf("asked for a code of version %d, the server answered version %d", version,
                                   answer.Version));
  }
  if (answer.Code.empty()) return failureOf(r, "payload", "totp", secretID, "the server answered no code");
  return std::nullopt;
}

step<ownerReadResult> ownerRead(App& app, const output& out, client::Client& c, std::string_view name,
                                const ownerReadInputs& in) {
  auto target = ownerLookup(out, c, name);
  if (!target) return ended(target.error());
  auto identity = ownerPickIdentity(out, *target, in.login);
  if (!identity) return ended(identity.error());
  auto method = ownerPickMethod(out, *target, **identity, in.field);
  if (!method) return ended(method.error());

  ownerReadResult result;
  api::Retrieval& r = result.retrieval;
  r.Target = {target->Id, target->Name};
  r.Identity = {(*identity)->Id, (*identity)->Name};
  r.AuthMethod = {(*method)->Id, (*method)->Type};

  util::Time now = app.now();
  std::vector<part> parts = gatherParts(**method, in.staged, now);
  if (parts.empty()) {
    return ended(out.diagnose("not_found",
                              util::Sprintf("%s (login %s) holds %s", r.Target.Name, r.Identity.Name,
                                            in.staged ? "no staged value" : "no field"),
                              ""));
  }
  if (auto f = fillMeta(r, **method, parts)) return ended(out.decryptFailed(*f));
  if (auto fresh = refuseExpiredSeed(out, r, parts, in.staged, now); !fresh) return ended(fresh.error());
  if (in.check) {
    if (auto runnable = in.check(r, handedTypes(parts)); !runnable) return ended(runnable.error());
  }

  if (auto revealed = revealParts(out, c, parts, r, *in.who, result.opened); !revealed) {
    return ended(revealed.error());
  }
  if (auto it = result.opened.find("passphrase"); it != result.opened.end()) {
    (*r.SecretMeta)["passphrase"].Empty = it->second.value.empty();
  }
  if (auto f = unlockPairs(result.opened, r)) return ended(out.decryptFailed(*f));
  for (const part& p : parts) {
    if (p.secret->Type != "totp") continue;
    if (auto read = readCode(out, c, p, in.minValidity, r, result.opened); !read) return ended(read.error());
  }
  return result;
}

step<std::vector<groupResult>> ownerReadGroups(App& app, const output& out, client::Client& c, const agentIdentity& who,
                                               const std::vector<methodGroup>& groups, std::int64_t minValidity,
                                               const preRevealCheck& check) {
  std::vector<groupResult> results;
  for (const methodGroup& g : groups) {
    methodCoords coords{g.target, g.identity, g.field.empty() ? g.method : g.field};
    output o = out;
    o.method = &coords;
    ownerReadInputs in{.staged = g.staged, .who = &who, .login = g.identity,
                       .field = g.field.empty() ? g.method : fieldTypeOf(g.field), .minValidity = minValidity,
                       .check = check};
    auto read = ownerRead(app, o, c, g.target, in);
    if (!read) return ended(read.error());
    if (auto failure = keepField(read->retrieval, read->opened, g.field)) return ended(o.decryptFailed(*failure));
    results.push_back(groupResult{g, std::move(read->retrieval), std::move(read->opened)});
  }
  return results;
}

}  // namespace brev::cli
