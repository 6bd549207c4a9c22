// Key-set material from outside: birth records, owner attestations, backup wraps and the served key plane.
#include "e2ee/errors.h"
#include "e2ee/keyset.h"
#include "e2ee/primitives.h"
#include "fuzz_util.h"

using namespace brev;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const util::SecretBytes tenantKey = fuzz::FixedKey(3);
  static const util::SecretBytes ownerKey = fuzz::FixedKey(5);
  static const util::Bytes signingPublic = *e2ee::SigningPublicKey(tenantKey);
  static const util::Bytes birth = *e2ee::SignBirthRecord(tenantKey, "tnt_a", 2, e2ee::kBirthReset);

  fuzz::Reader r{{data, size}};
  const std::uint8_t mode = r.Byte();
  const std::int64_t version = r.Byte();
  auto record = r.Field();

  auto kind = e2ee::VerifyBirthRecord(signingPublic, record, "tnt_a", version);
  if (kind) {
    // Only the record the fixed key signed verifies, and only for its own version.
    BREV_FUZZ_CHECK(version == 2 && *kind == e2ee::kBirthReset &&
                    util::Bytes(record.begin(), record.end()) == birth);
  }
  (void)e2ee::VerifyBirthRecord(r.Field(), record, "tnt_a", version);

  auto tenantPublic = r.Field();
  e2ee::OwnerAttestationFields fields{"tnt_a", version, util::Bytes(tenantPublic.begin(), tenantPublic.end()),
                                      "agt_b", 1};
  (void)e2ee::VerifyOwnerAttestation(ownerKey, record, fields);

  if (mode & 1) {
    auto entropy = r.Field();
    auto salt = r.Field();
    e2ee::ServedTenantKey served{"tnt_a", version, util::Bytes(32, 9), {}, util::Bytes(record.begin(), record.end())};
    auto opened = e2ee::OpenTenantKeyWithBackupCode(entropy, salt, r.rest, served);
    BREV_FUZZ_CHECK(!opened);
    BREV_FUZZ_CHECK(opened.error().Is(e2ee::ErrBackupCodeDoesNotOpen) || opened.error().Is(e2ee::ErrKeyPlaneDisagrees));
  }
  return 0;
}
