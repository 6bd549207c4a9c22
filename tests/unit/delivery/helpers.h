// Shared pieces of the delivery suites: records built by hand, times, and what a directory holds.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "../common/tempdir.h"
#include "delivery/delivery.h"
#include "delivery/internal.h"
#include "util/secret.h"
#include "util/timeutil.h"

namespace brev::deliverytest {

inline util::Time At(std::string_view rfc3339) { return *util::ParseRFC3339(rfc3339); }

inline std::span<const std::uint8_t> Bytes(std::string_view s) { return util::AsBytes(s); }

// Writes a record file by hand.
inline void PutRecord(const std::string& path, const delivery::Record& r) {
  testutil::WriteFile(path, *delivery::encodeRecord(r));
}

inline delivery::Record PlainRecord(const std::string& path, std::optional<util::Time> expiry) {
  delivery::Record r;
  r.Path = path;
  r.ExpiresAt = expiry;
  r.CreatedAt = At("2026-03-01T09:00:00.25Z");
  return r;
}

// A delivered file with its record, written by the store itself.
inline delivery::Delivery Deliver(const std::string& dir, const std::string& name, std::optional<util::Time> expiry,
                                  std::string_view content = "secret") {
  auto d = delivery::DeliverWithMode(dir, name, Bytes(content), expiry, 0600);
  if (!d) throw std::runtime_error(d.error().Message());
  return *d;
}

}  // namespace brev::deliverytest
