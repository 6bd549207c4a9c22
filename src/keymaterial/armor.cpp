#include "keymaterial/armor.h"

#include <array>
#include <string>

#include "keymaterial/sshkey/pem.h"
#include "util/encoding.h"
#include "util/strings.h"

namespace brev::keymaterial {
namespace {

constexpr std::size_t kLineLength = 64;

std::uint32_t Crc24(std::span<const std::uint8_t> data) {
  std::uint32_t crc = 0xB704CE;
  for (std::uint8_t b : data) {
    crc ^= static_cast<std::uint32_t>(b) << 16;
    for (int i = 0; i < 8; ++i) {
      crc <<= 1;
      if ((crc & 0x1000000) != 0) crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

// The next line without white space around it.
std::string_view NextTrimmedLine(std::string_view& text) { return util::TrimSpace(sshkey::NextLine(text)); }

}  // namespace

util::SecretBytes Armor(std::string_view blockType, std::span<const std::uint8_t> data) {
  util::SecretBytes out;
  auto put = [&out](std::string_view s) { out.insert(out.end(), s.begin(), s.end()); };
  std::string body = util::Base64Encode(data, util::B64::Std);
  put("-----BEGIN PGP ");
  put(blockType);
  put("-----\n\n");
  for (std::size_t i = 0; i < body.size(); i += kLineLength) {
    put(std::string_view(body).substr(i, kLineLength));
    put("\n");
  }
  util::Wipe(body);
  std::uint32_t crc = Crc24(data);
  std::array<std::uint8_t, 3> crcBytes{static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 8),
                                       static_cast<std::uint8_t>(crc)};
  put("=");
  put(util::Base64Encode(crcBytes, util::B64::Std));
  put("\n-----END PGP ");
  put(blockType);
  put("-----");
  return out;
}

std::optional<util::SecretBytes> Dearmor(std::string_view text, std::string_view blockType) {
  const std::string header = "-----BEGIN PGP " + std::string(blockType) + "-----";
  const std::string tail = "-----END PGP " + std::string(blockType) + "-----";
  std::string_view rest = util::TrimSpace(text);
  if (NextTrimmedLine(rest) != header) return std::nullopt;
  std::string_view line = NextTrimmedLine(rest);
  while (line.find(':') != std::string_view::npos) line = NextTrimmedLine(rest);  // armor headers
  while (line.empty() && !rest.empty()) line = NextTrimmedLine(rest);

  util::SecretString body;
  while (!line.starts_with("=") && !line.starts_with("-----")) {
    if (rest.empty()) return std::nullopt;
    for (char c : line) {
      if (!sshkey::IsASCIISpace(c)) body.push_back(c);
    }
    line = NextTrimmedLine(rest);
  }
  std::optional<std::vector<std::uint8_t>> checksum;
  if (line.starts_with("=")) {
    checksum = util::Base64Decode(line.substr(1), util::B64::Std);
    if (!checksum || checksum->size() != 3) return std::nullopt;
    line = NextTrimmedLine(rest);
  }
  if (line != tail || !rest.empty()) return std::nullopt;

  auto decoded = util::Base64Decode(std::string_view(body.data(), body.size()), util::B64::Std);
  if (!decoded) return std::nullopt;
  util::SecretBytes data(decoded->begin(), decoded->end());
  util::Wipe(*decoded);
  if (checksum) {
    std::uint32_t want = (std::uint32_t{(*checksum)[0]} << 16) | (std::uint32_t{(*checksum)[1]} << 8) | (*checksum)[2];
    if (Crc24(data) != want) return std::nullopt;
  }
  return data;
}

std::optional<std::vector<Packet>> KeyRingPackets(std::span<const std::uint8_t> data) {
  std::vector<Packet> packets;
  bool first = true;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::uint8_t ctb = data[pos];
    if ((ctb & 0x80) == 0) return std::nullopt;
    std::size_t tag, headerLen, length;
    if ((ctb & 0x40) != 0) {  // new format
      tag = ctb & 0x3f;
      if (pos + 1 >= data.size()) return std::nullopt;
      std::uint8_t l0 = data[pos + 1];
      if (l0 < 192) {
        headerLen = 2;
        length = l0;
      } else if (l0 < 224) {
        if (pos + 2 >= data.size()) return std::nullopt;
        headerLen = 3;
        length = ((static_cast<std::size_t>(l0) - 192) << 8) + data[pos + 2] + 192;
      } else if (l0 == 255) {
        if (pos + 5 >= data.size()) return std::nullopt;
        headerLen = 6;
        length = (std::size_t{data[pos + 2]} << 24) | (std::size_t{data[pos + 3]} << 16) |
                 (std::size_t{data[pos + 4]} << 8) | data[pos + 5];
      } else {
        return std::nullopt;  // partial body lengths have no place in a key ring
      }
    } else {  // old format
      tag = (ctb >> 2) & 0x0f;
      std::size_t n = std::size_t{1} << (ctb & 0x03);
      if ((ctb & 0x03) == 3 || pos + n >= data.size()) return std::nullopt;
      headerLen = 1 + n;
      length = 0;
      for (std::size_t i = 0; i < n; ++i) length = (length << 8) | data[pos + 1 + i];
    }
    switch (tag) {
      case 5: case 6:  // secret key, public key
        break;
      case 2: case 7: case 12: case 13: case 14: case 17:  // signature, secret subkey, trust, user id, public subkey, user attribute
        if (first) return std::nullopt;
        break;
      default:
        return std::nullopt;
    }
    if (length > data.size() - pos - headerLen) return std::nullopt;
    packets.push_back({static_cast<unsigned>(tag), data.subspan(pos, headerLen + length)});
    pos += headerLen + length;
    first = false;
  }
  if (first) return std::nullopt;
  return packets;
}

}  // namespace brev::keymaterial
