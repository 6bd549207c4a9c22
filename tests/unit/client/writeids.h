// Canonical ids and the answer-check reading shared by the write operations' tests.
#pragma once

#include <string>

#include "client/errors.h"
#include "util/error.h"

namespace brev::client::testing {

inline const std::string kSec = "sec_" + std::string(32, 'a');
inline const std::string kSec2 = "sec_" + std::string(32, 'b');
inline const std::string kAm = "am_" + std::string(32, 'c');
inline const std::string kIdn = "idn_" + std::string(32, 'd');
inline const std::string kTgt = "tgt_" + std::string(32, 'e');
inline const std::string kAgt = "agt_" + std::string(32, 'f');
inline const std::string kGrp = "grp_" + std::string(32, 'f');
inline const std::string kWap = "wap_" + std::string(32, 'g');

// The detail of a MalformedResponseError, "ok" on success, or "other: " and the message of any other error.
template <class T>
std::string checkDetail(const util::Result<T>& r) {
  if (r) return "ok";
  if (const auto* m = r.error().template As<MalformedResponseError>()) return m->Detail;
  return "other: " + r.error().Message();
}

}  // namespace brev::client::testing
