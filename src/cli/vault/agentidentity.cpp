#include "cli/vault/agentidentity.h"

#include <nlohmann/json.hpp>

#include "api/retrievalrecords.h"
#include "util/jsonread.h"
#include "util/jsonrecord.h"

namespace brev::cli {

void ownerTenantKey::clear() { util::Wipe(privateKey.data(), privateKey.size()); }

void agentIdentity::zeroKeys() {
  util::Wipe(privateKey.data(), privateKey.size());
  if (owner) owner->clear();
}

const util::JSONRecordDesc& wireEntry::JSONFields() {
  using util::JSONOpt;
  static const util::JSONRecordDesc d{
      "wireEntry",
      {JSONOpt<&wireEntry::Ciphertext>("ciphertext"), JSONOpt<&wireEntry::DekWrap>("dek_wrap"),
       JSONOpt<&wireEntry::Signature>("signature"), JSONOpt<&wireEntry::Code>("code"),
       JSONOpt<&wireEntry::ExpiresIn>("expires_in")}};
  return d;
}

namespace {

template <class T>
void takeIfSet(std::optional<T>& into, std::optional<T>& from) {
  if (from) into = std::move(from);
}

}  // namespace

std::optional<wireEntry> readWireEntry(const api::Retrieval& retrieval, std::string_view fieldType) {
  wireEntry entry;
  if (!retrieval.Secrets) return entry;
  auto it = retrieval.Secrets->find(std::string(fieldType));
  if (it == retrieval.Secrets->end()) return entry;
  // The raw value and each member read from it stay in wiping memory: the code is a secret.
  std::string_view raw = it->second.bytes.empty() ? std::string_view("null") : std::string_view(it->second.bytes);
  if (!util::ValidJSON(raw)) return std::nullopt;
  util::JSONReader in(raw);
  if (in.Peek() != util::JSONKind::Object) return entry;
  // Each member is read on its own, so that one of the wrong type leaves the others readable; a member
  // given twice keeps its later value.
  in.BeginObject();
  std::string name;
  while (in.NextMember(name)) {
    std::string_view value = in.Skip();
    util::SecretString one("{");
    one += nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    one += ':';
    one += value;
    one += '}';
    auto member = util::DecodeJSON<wireEntry>(one);
    if (!member) continue;
    takeIfSet(entry.Ciphertext, member->Ciphertext);
    takeIfSet(entry.DekWrap, member->DekWrap);
    takeIfSet(entry.Signature, member->Signature);
    takeIfSet(entry.Code, member->Code);
    takeIfSet(entry.ExpiresIn, member->ExpiresIn);
  }
  return entry;
}

}  // namespace brev::cli
