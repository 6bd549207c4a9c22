// The per-value cost of opening a handed-over value: unwrap the data key with the Agent's private key,
// open the sealed payload, and verify the owner's writer signature of the version; and
// each step alone. Kept to compare against the whole `get` later.
#include <benchmark/benchmark.h>

#include <string>

#include "e2ee/keyset.h"
#include "e2ee/ownersig.h"
#include "e2ee/primitives.h"
#include "e2ee/wrap.h"

namespace brev::e2ee {
namespace {

const std::string kTenant = "tnt_" + std::string(32, 'a');
const std::string kSecret = "sec_" + std::string(32, 'b');
const std::string kAgent = "agt_" + std::string(32, 'c');
constexpr std::int64_t kVersion = 3;

// One version as the service hands it over: a wrap for this Agent, the sealed value and the owner's
// writer signature.
struct Version {
  X25519KeyPair agent;
  util::Bytes signingPublic;
  util::Bytes info;
  util::Bytes aad;
  util::Bytes wrap;
  util::Bytes sealed;
  util::Bytes signature;
  WriterVersionFields fields;

  explicit Version(std::size_t valueSize) {
    agent = *GenerateKeyPair();
    util::SecretBytes tenantKey = RandomBytes(32);
    signingPublic = *SigningPublicKey(tenantKey);
    info = DekWrapBinding{kTenant, kSecret, kVersion, "principal", kAgent, 1}.Bytes();
    aad = PayloadAAD(kTenant, kSecret, kVersion);
    util::SecretBytes dek = RandomBytes(32);
    util::SecretBytes value = RandomBytes(valueSize);
    wrap = *Wrap(agent.publicKey, info, dek);
    sealed = *SealAEAD(dek, aad, value);
    SignedVersion signed_{kTenant, kSecret, kVersion, "password", sealed};
    signature = *SignSecretVersion(tenantKey, 1, kOriginWrite, signed_);
    fields = WriterVersionFields{kTenant, kSecret, kVersion, "password", sealed, {}};
  }

  bool Verify() const { return VerifyWriterVersion(signingPublic, signature, 1, fields); }
};

void BM_OpenHandedOverValue(benchmark::State& state) {
  Version v(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    bool ok = v.Verify();
    auto dek = Unwrap(v.agent.privateKey, v.info, v.wrap);
    auto value = OpenAEAD(*dek, v.aad, v.sealed);
    if (!ok || !value) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(value->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenHandedOverValue)->Arg(32)->Arg(4096)->Arg(64 << 10);

void BM_Unwrap(benchmark::State& state) {
  Version v(32);
  for (auto _ : state) {
    auto dek = Unwrap(v.agent.privateKey, v.info, v.wrap);
    benchmark::DoNotOptimize(dek->data());
  }
}
BENCHMARK(BM_Unwrap);

void BM_OpenAEAD(benchmark::State& state) {
  Version v(static_cast<std::size_t>(state.range(0)));
  util::SecretBytes dek = *Unwrap(v.agent.privateKey, v.info, v.wrap);
  for (auto _ : state) {
    auto value = OpenAEAD(dek, v.aad, v.sealed);
    benchmark::DoNotOptimize(value->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenAEAD)->Arg(32)->Arg(4096)->Arg(64 << 10);

void BM_VerifySignature(benchmark::State& state) {
  Version v(32);
  if (!v.Verify()) state.SkipWithError("signature does not verify");
  for (auto _ : state) benchmark::DoNotOptimize(v.Verify());
}
BENCHMARK(BM_VerifySignature);

void BM_Wrap(benchmark::State& state) {
  Version v(32);
  util::SecretBytes dek = RandomBytes(32);
  for (auto _ : state) {
    auto w = Wrap(v.agent.publicKey, v.info, dek);
    benchmark::DoNotOptimize(w->data());
  }
}
BENCHMARK(BM_Wrap);

}  // namespace
}  // namespace brev::e2ee
