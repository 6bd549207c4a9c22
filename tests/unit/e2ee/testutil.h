// Shared helpers of the e2ee suite: hex, byte literals and the public test-vector files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/encoding.h"
#include "util/secret.h"

namespace brev::e2ee::testing {

// Converts between hex, text and bytes for the tests and loads their JSON vectors. Bad hex or an
// unopenable file records a test failure and yields an empty value, so the calling test runs on
// and its own counts or comparisons may fail too.
inline util::Bytes H(std::string_view hex) {
  auto b = util::HexDecode(hex);
  EXPECT_TRUE(b.has_value()) << "bad hex in test: " << hex;
  return b.value_or(util::Bytes{});
}

inline util::Bytes B(std::string_view text) { return util::Bytes(text.begin(), text.end()); }

template <class Range>
std::string Hex(const Range& r) {
  return util::HexEncode(std::span<const std::uint8_t>(r.data(), r.size()));
}

inline util::Bytes Filled(std::size_t n, std::uint8_t v) { return util::Bytes(n, v); }

inline nlohmann::json LoadVectors(const std::string& relative) {
  const char* env = std::getenv("BREV_TESTVECTORS_DIR");
  // A set, non-empty environment variable wins; otherwise the directory compiled in through the
  // macro is used.
  std::string dir = env != nullptr && *env != '\0' ? env : BREV_TESTVECTORS_DIR;
  std::ifstream in(dir + "/" + relative);
  if (!in) {
    ADD_FAILURE() << "cannot open test vectors " << dir << "/" << relative;
    return nlohmann::json::object();
  }
  return nlohmann::json::parse(in);
}

inline bool HasFlag(const nlohmann::json& test, std::string_view flag) {
  // A vector without a "flags" member is treated as having none.
  for (const auto& f : test.value("flags", nlohmann::json::array())) {
    if (f.get<std::string>() == flag) return true;
  }
  return false;
}

}  // namespace brev::e2ee::testing
