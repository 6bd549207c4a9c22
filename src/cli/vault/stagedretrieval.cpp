/*
 * Moves a retrieval's staged candidates into the place of its live secrets, all of them or none.
 * selectStagedRetrieval first checks the four maps, then tests each meta and value while filling a
 * separate map, and changes the retrieval only once the last entry has passed. Its failures share
 * one error, which stagedRefusal can turn into the command's final report.
 */
#include "cli/vault/stagedretrieval.h"

#include <cstdint>
#include <map>
#include <string>

#include "api/retrievalrecords.h"
#include "util/canonicalid.h"
#include "util/jsonread.h"

namespace brev::cli {

namespace {

constexpr std::int64_t kLastVersion = 2147483647;

bool emptyMap(const auto& m) { return !m || m->empty(); }

}  // namespace

bool validStagedMeta(const api::RetrievalSecretMeta& meta) {
  if (!util::CanonicalID(meta.SecretId, "sec")) return false;
  if (meta.Version < 2 || meta.Version > kLastVersion) return false;
  if (!meta.StagedVersion || *meta.StagedVersion != meta.Version) return false;
  if (!meta.StagedBy || !util::CanonicalID(*meta.StagedBy, "agt")) return false;
  return meta.StagedAt.has_value();
}

util::Result<util::RawJSON> asLiveSecret(const util::RawJSON& staged) {
  if (auto st = util::ValidJSON(staged.bytes); !st) return util::Fail(st.error());
  return staged;
}

util::Status selectStagedRetrieval(api::Retrieval& retrieval) {
  if (!emptyMap(retrieval.Secrets) || !emptyMap(retrieval.SecretMeta)) return util::Fail(errStagedRetrieval);
  if (emptyMap(retrieval.Staged) || emptyMap(retrieval.StagedMeta)) return util::Fail(errStagedRetrieval);
  // Equal sizes plus the lookup of each staged key below make the key sets identical: {a, b}
  // against {a, b, c} is refused here, {a, b} against {a, c} at the lookup of b.
  if (retrieval.Staged->size() != retrieval.StagedMeta->size()) return util::Fail(errStagedRetrieval);

  std::map<std::string, util::RawJSON> live;
  for (const auto& [type, value] : *retrieval.Staged) {
    auto meta = retrieval.StagedMeta->find(type);
    if (meta == retrieval.StagedMeta->end() || !validStagedMeta(meta->second)) return util::Fail(errStagedRetrieval);
    auto converted = asLiveSecret(value);
    if (!converted) return util::Fail(errStagedRetrieval);
    live.emplace(type, std::move(*converted));
  }
  retrieval.Secrets = std::move(live);
  retrieval.SecretMeta = std::move(retrieval.StagedMeta);
  // Staged was only read in the loop, so its values stay in the retrieval until this drops them.
  retrieval.Staged.reset();
  retrieval.StagedMeta.reset();
  return {};
}

decryptFailure stagedRefusal(std::string_view name, std::string_view login, const util::Error& err) {
  decryptFailure f;
  f.stage = "payload";
  f.secretID = "unknown";
  f.target = std::string(name);
  f.identity = std::string(login);
  f.mismatch = err.Message();
  return f;
}

}  // namespace brev::cli
