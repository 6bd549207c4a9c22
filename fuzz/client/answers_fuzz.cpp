// What the service answers, read the way the client reads it: the first byte picks the reader, the rest is
// the answer. Refusals (the media type of Content-Type and the Problem body), Retry-After and other HTTP
// dates, the records of every kind of answer, and restated write intents and Write Approvals.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/problem.h"
#include "api/records.h"
#include "client/client.h"
#include "client/decode.h"
#include "client/records.h"
#include "client/writeapproval.h"
#include "util/jsonrecord.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (pick % 12) {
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
  }
  return 0;
}
