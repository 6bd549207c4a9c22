// Writer signatures of every kind from outside, through the dispatch and through each kind's own reader.
#include "cert_samples.h"

using namespace brev;

namespace {

// A parsed Agent-made signature put back together is the input byte for byte.
void CheckAgentFrame(std::uint8_t tag, std::uint32_t issuer, const e2ee::AgentWriteContext& ctx,
                     const util::Bytes& cert, const util::Bytes& signature, const util::Bytes& input) {
  util::Bytes again = e2ee::beginAgentSignatureFrame(tag, issuer, ctx, cert);
  e2ee::appendBytes(again, signature);
  BREV_FUZZ_CHECK(again == input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& s = fuzz::Samples();
  util::Bytes sig = fuzz::Subject({data, size}, {&s.ownerSignature, &s.delegatedSignature, &s.writerSignature,
                                                  &s.createdSignature, &s.freeCreatedSignature});

  auto delegated = e2ee::ParseAgentSignature(sig);
  if (delegated) {
    CheckAgentFrame(2, delegated->IssuerVersion, delegated->Context, delegated->Certificate, delegated->Signature, sig);
  }
  auto writer = e2ee::ParseAgentWriterSignature(sig);
  if (writer) CheckAgentFrame(4, writer->IssuerVersion, writer->Context, writer->Certificate, writer->Signature, sig);
  auto created = e2ee::ParseStoredCreatedSignature(sig);
  if (created) {
    BREV_FUZZ_CHECK(e2ee::assembleCreatedSignature(created->IssuerVersion, created->Context, created->Certificate,
                                                   created->Assignment, created->Signature) == sig);
  }
  if (e2ee::parseCreatedSignature(sig, false)) BREV_FUZZ_CHECK(created.has_value());

  // The dispatch reads exactly what the reader of the signature's kind reads.
  auto header = e2ee::ReadWriterSignature(sig);
  auto owner = e2ee::ReadSecretVersionSignature(sig);
  std::optional<std::uint32_t> issuer;
  if (owner) {
    issuer = owner->issuerVersion;
  } else if (!sig.empty() && sig[0] == 3) {
    if (created) issuer = created->IssuerVersion;
  } else if (!sig.empty() && sig[0] == 4) {
    if (writer) issuer = writer->IssuerVersion;
  } else if (delegated) {
    issuer = delegated->IssuerVersion;
  }
  BREV_FUZZ_CHECK(header.has_value() == issuer.has_value());
  if (header) BREV_FUZZ_CHECK(header->issuerVersion == *issuer);

  for (const auto* ctx : {&s.context, &s.createdContext, &s.freeContext}) {
    e2ee::WriterVersionFields fields{s.tenant, s.secret, 1, "password", s.ciphertext, *ctx};
    if (e2ee::VerifyWriterVersion(s.signingPublic, sig, s.version, fields)) {
      BREV_FUZZ_CHECK(header && header->issuerVersion == s.version);
    }
  }
  return 0;
}
