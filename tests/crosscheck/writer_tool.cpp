// A test-only program that lets the cross-check suite drive the writer's signer choice and sealing: one JSON
// request per line on stdin, one JSON answer per line on stdout. A request carries the write coverage as the
// service sends it, this Agent's identity, the field's context and the value; the answer names the signer
// chosen and carries the sealed version, its wraps and its signature, or says why nothing was sealed.
// Byte strings travel as lowercase hex. A request's "op" picks what runs: "seal" (the default: the writer's
// pieces one by one), "seal_version" (sealAgentSecretVersion whole, answering the create body), "mint" (fresh
// ids of each kind) or "link_target" (the Tenant key version the coverage's writer credentials need).
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/vault/sealversion.h"
#include "cli/vault/signedversion.h"
#include "cli/vault/writeplan.h"
#include "cli/vault/writersigner.h"
#include "client/vaultwrites.h"
#include "util/encoding.h"
#include "util/jsonrecord.h"

namespace {

namespace cli = brev::cli;
namespace util = brev::util;
using json = nlohmann::json;

util::Bytes unhex(const json& j) { return util::HexDecode(j.get<std::string>()).value(); }

cli::agentIdentity identityOf(const json& j) {
  cli::agentIdentity who;
  who.tenantID = j.at("tenant_id");
  who.agentID = j.at("agent_id");
  who.privateKey = util::ToSecret(unhex(j.at("private_key")));
  if (!j.at("pin").is_null()) {
    const json& pin = j.at("pin");
    who.signingPin = brev::tokenstore::SigningPin{pin.at("tenant_id"), pin.at("key_version"), unhex(pin.at("public_key"))};
  }
  if (j.contains("owner") && !j.at("owner").is_null()) {
    const json& o = j.at("owner");
    who.owner = cli::ownerTenantKey{o.at("version"), util::ToSecret(unhex(o.at("private_key"))), unhex(o.at("public_key"))};
  }
  return who;
}

const char* signerName(const cli::writerSigner& s) {
  switch (s.kind.index()) {
    case 0: return "owner";
    case 1: return "writer_key";
    case 2: return "delegated";
    default: return "created";
  }
}

bool seedIsZero(const cli::writerSigner& s) {
  return std::visit(
      [](const auto& k) {
        if constexpr (requires { k.seed; }) {
          return std::all_of(k.seed.begin(), k.seed.end(), [](auto b) { return b == 0; });
        } else {
          return true;
        }
      },
      s.kind);
}

// Chooses the signer, approves the recipients, seals and signs, as a write does.
json sealAndSign(const json& req) {
  auto coverage = util::DecodeJSON<brev::client::WriterCoverage>(req.at("coverage").get<std::string>());
  if (!coverage) return {{"error", "coverage: " + coverage.error().Message()}};
  cli::agentIdentity who = identityOf(req.at("who"));
  std::int64_t now = req.at("now_millis");
  auto signer = cli::chooseWriterSigner(*coverage, req.at("target_id").get<std::string>(),
                                        req.at("identity_id").get<std::string>(),
                                        req.at("auth_method_id").get<std::string>(), now, who);
  if (!signer) return {{"error", "no_signer"}};
  json out{{"signer", signerName(*signer)}, {"scoped", signer->scoped()}};
  auto own = cli::selfRecipient(who);
  auto approved = cli::approvedRecipients(*coverage, *who.signingPin, now, signer->tenant(who.tenantID), *own);
  if (!approved) {
    signer->close();
    out["error"] = "recipients_refused";
    return out;
  }
  if (signer->scoped() && std::none_of(approved->begin(), approved->end(), [&](auto& r) { return r.sameKey(*own); })) {
    signer->close();
    out["error"] = "writer_not_a_recipient";
    return out;
  }
  cli::sealedVersion v{who.tenantID, req.at("secret_id"), req.at("secret_type"), req.at("version"), {}};
  auto sealed = cli::sealVersion(v.tenantID, v.secretID, v.version, unhex(req.at("value")), *approved);
  if (!sealed) return {{"error", sealed.error().Message()}};
  v.ciphertext = sealed->ciphertext;
  auto signature = signer->sign(v);
  signer->close();
  out["seed_zero_after_close"] = seedIsZero(*signer);
  if (!signature) {
    out["error"] = signature.error().Message();
    return out;
  }
  json wraps = json::array();
  for (const auto& w : sealed->wraps) {
    wraps.push_back({{"kind", w.RecipientKind}, {"key_id", w.RecipientKeyId}, {"key_version", w.RecipientKeyVersion},
                     {"blob", util::HexEncode(util::Base64Decode(w.Blob).value())}});
  }
  out["ciphertext"] = util::HexEncode(sealed->ciphertext);
  out["wraps"] = wraps;
  out["signature"] = util::HexEncode(*signature);
  return out;
}

// The whole seal of one version, as a write sends it.
json sealVersionWhole(const json& req) {
  auto coverage = util::DecodeJSON<brev::client::WriterCoverage>(req.at("coverage").get<std::string>());
  if (!coverage) return {{"error", "coverage: " + coverage.error().Message()}};
  cli::agentIdentity who = identityOf(req.at("who"));
  auto body = cli::sealAgentSecretVersion(*coverage, req.at("auth_method_id").get<std::string>(),
                                          req.at("secret_type").get<std::string>(), unhex(req.at("value")),
                                          req.at("now_millis"), who, req.at("secret_id").get<std::string>(),
                                          req.at("version"));
  if (!body) return {{"error", body.error().Message()}};
  auto text = util::EncodeJSON(*body);
  return {{"body", json::parse(*text)}};
}

json mint() {
  return {{"sec", cli::mintWriteSecretID()}, {"tgt", cli::mintGraphID("tgt")}, {"idn", cli::mintGraphID("idn")},
          {"am", cli::mintGraphID("am")}};
}

json linkTarget(const json& req) {
  auto coverage = util::DecodeJSON<brev::client::WriterCoverage>(req.at("coverage").get<std::string>());
  if (!coverage) return {{"error", "coverage: " + coverage.error().Message()}};
  return {{"target", cli::writerLinkTarget(*coverage, req.at("pin_version"))}};
}

json answer(const json& req) {
  std::string op = req.value("op", "seal");
  if (op == "seal_version") return sealVersionWhole(req);
  if (op == "mint") return mint();
  if (op == "link_target") return linkTarget(req);
  return sealAndSign(req);
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    json reply;
    try {
      reply = answer(json::parse(line));
    } catch (const std::exception& e) {
      reply = {{"bad_request", e.what()}};
    }
    std::cout << reply.dump() << std::endl;
  }
  return 0;
}
