// OpenPGP ASCII armor (RFC 4880 section 6) of key blocks, and the packet framing of what it holds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "util/secret.h"

namespace brev::keymaterial {

// The data as an armored block of this type ("PRIVATE KEY BLOCK", "PUBLIC KEY BLOCK"): header line, an
// empty line (no armor headers), base64 in lines of 64, the CRC-24 line and the tail line, without a
// newline after it.
util::SecretBytes Armor(std::string_view blockType, std::span<const std::uint8_t> data);

// The data of a text that is exactly one armored block of this type (white space around it aside). Armor
// headers are skipped; a checksum line, when present, must match. nullopt for anything else.
std::optional<util::SecretBytes> Dearmor(std::string_view text, std::string_view blockType);

struct Packet {
  unsigned tag;                          // the packet tag (5 secret key, 13 user id, 2 signature, ...)
  std::span<const std::uint8_t> whole;  // the packet with its header
};

// The packets of a key ring: whole key-ring packets (key, subkey, user id, user attribute, signature,
// trust), the first one a key packet. nullopt for any other data.
std::optional<std::vector<Packet>> KeyRingPackets(std::span<const std::uint8_t> data);

}  // namespace brev::keymaterial
