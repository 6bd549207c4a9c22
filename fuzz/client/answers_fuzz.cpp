// What the service answers, read the way the client reads it: the first byte picks the reader, the rest is
// the answer. Refusals (the media type of Content-Type and the Problem body), Retry-After and other HTTP
// dates, the records of every kind of answer, restated write intents and Write Approvals, the answers the
// client reads by hand (a graph write's coverage, a Secret write's and a key pair's answer), and the header
// lines of an answer as libcurl hands them over.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/problem.h"
#include "api/records.h"
#include "client/client.h"
#include "client/curl.h"
#include "client/decode.h"
#include "client/graphwrites.h"
#include "client/records.h"
#include "client/vaultwrites.h"
#include "client/writeapproval.h"
#include "util/jsonrecord.h"
#include "util/strings.h"

#include "../e2ee/fuzz_util.h"

using namespace brev;

namespace {

template <class T>
void decodeBoth(std::string_view body) {
  (void)util::DecodeJSON<T>(body);
  (void)util::DecodeJSON<T>(body, util::JSONDecodeOptions{.strict = true});
}

// A refusal: the first line is the Content-Type, the rest the body; the status comes from the first byte.
void refusalOf(std::uint8_t pick, std::string_view rest) {
  static constexpr int kStatuses[] = {400, 401, 403, 404, 409, 410, 422, 429, 500, 503};
  api::Response resp;
  resp.status = kStatuses[pick % (sizeof kStatuses / sizeof kStatuses[0])];
  std::size_t nl = rest.find('\n');
  resp.header.Set("Content-Type", rest.substr(0, nl));
  resp.header.Set("Retry-After", rest.substr(0, nl));
  resp.body = nl == std::string_view::npos ? std::string() : std::string(rest.substr(nl + 1));
  (void)client::problemMediaType(resp);
  (void)client::refusal(resp, client::limitedBody(resp), "https://vault.example");
  (void)client::retryAfter(resp, util::Time{1900000000, 0, 0});
}

// A coverage that reads is written back as the same JSON; its check never faults.
void graphCoverage(std::string_view body) {
  auto cov = util::DecodeJSON<client::GraphCoverage>(body);
  if (!cov) return;
  (void)client::checkCoverage(cov->Coverage);
  auto json = cov->MarshalJSON();
  if (!json) return;
  auto back = util::DecodeJSON<client::GraphCoverage>(*json);
  BREV_FUZZ_CHECK(back.has_value());
  auto again = back->MarshalJSON();
  BREV_FUZZ_CHECK(again && *again == *json);
}

void mutationAnswer(std::string_view body) {
  if (auto a = util::DecodeJSON<client::mutationAnswer>(body)) (void)client::checkSecret(a->Secret);
}

void keyPairAnswer(std::string_view body) {
  auto a = util::DecodeJSON<client::keyPairAnswer>(body);
  if (!a) return;
  (void)client::checkSecret(a->Result.Key);
  (void)client::checkSecret(a->Result.Passphrase);
}

// The header block, handed over line by line (each with its line feed). Every field has a name, and
// names and values come trimmed.
void headerLines(std::string_view block) {
  api::Headers h;
  while (!block.empty()) {
    std::size_t nl = block.find('\n');
    std::size_t n = nl == std::string_view::npos ? block.size() : nl + 1;
    client::addHeaderLine(h, block.substr(0, n));
    block.remove_prefix(n);
  }
  for (const auto& [name, value] : h.fields) {
    BREV_FUZZ_CHECK(!name.empty() && util::TrimSpace(name) == name);
    BREV_FUZZ_CHECK(util::TrimSpace(std::string_view(value)) == std::string_view(value));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (pick % 16) {
    case 0: refusalOf(pick / 12, rest); break;
    case 1: (void)client::ParseHTTPDate(rest); break;
    case 2: decodeBoth<api::Problem>(rest); break;
    case 3: decodeBoth<api::Retrieval>(rest); break;
    case 4: decodeBoth<api::RetrievalApproval>(rest); break;
    case 5: decodeBoth<api::EnrollmentSuccess>(rest); break;
    case 6: decodeBoth<api::GrantRequest>(rest); break;
    case 7: decodeBoth<api::Secret>(rest); break;
    case 8: decodeBoth<client::RecoveryFiled>(rest); break;
    case 9: decodeBoth<client::ClaimMaterial>(rest); break;
    case 10: (void)client::DecodeWriteIntent(rest); break;
    case 11: (void)client::DecodeWriteApproval(rest); break;
    case 12: graphCoverage(rest); break;
    case 13: mutationAnswer(rest); break;
    case 14: keyPairAnswer(rest); break;
    case 15: headerLines(rest); break;
  }
  return 0;
}
