/*
 * Finds and decodes the first PEM block of a text, and writes blocks. Decoding moves a cursor over
 * views into the caller's text, from BEGIN line to headers to body, and copies out just the type,
 * headers and decoded bytes. Key material passes through secret buffers or is wiped after use.
 */
#include "keymaterial/sshkey/pem.h"

#include <algorithm>

#include "util/encoding.h"
#include "util/strings.h"

namespace brev::sshkey {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";

}  // namespace

bool IsASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// At the last line `text` becomes an empty view at its own end, not a null one, so DecodeFirstPem
// can still subtract data pointers to get an offset.
std::string_view NextLine(std::string_view& text) {
  auto nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  text = nl == std::string_view::npos ? text.substr(text.size()) : text.substr(nl + 1);
  return line;
}

// Names are compared with case. The pointer refers into this block and lasts as long as its
// headers do.
const std::string* PemBlock::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::optional<PemBlock> DecodeFirstPem(std::string_view text, std::string_view* rest) {
  std::size_t start;
  if (text.starts_with(kBegin)) {
    start = 0;
  } else {
    // Looking for the newline together with the marker skips dashes in the middle of a line; the +
    // 1 then steps over that newline.
    auto at = text.find(std::string("\n").append(kBegin));
    if (at == std::string_view::npos) return std::nullopt;
    start = at + 1;
  }
  std::string_view cursor = text.substr(start);
  std::string_view typeLine = util::TrimSpace(NextLine(cursor));
  // A type line needs at least 11 + 5 = 16 characters. Without this check the subtraction below
  // could wrap around.
  if (typeLine.size() < kBegin.size() + kDashes.size() || !typeLine.ends_with(kDashes)) return std::nullopt;
  PemBlock block;
  block.type = std::string(typeLine.substr(kBegin.size(), typeLine.size() - kBegin.size() - kDashes.size()));

  // Header lines hold a colon; the first line without one starts the body.
  for (;;) {
    // The line is read through a copy, so the cursor stays in front of the first body line when
    // the loop ends. A blank line after the headers ends it too and is dropped with the other
    // whitespace.
    std::string_view probe = cursor;
    std::string_view line = util::TrimSpace(NextLine(probe));
    auto colon = line.find(':');
    if (colon == std::string_view::npos) break;
    block.headers.emplace_back(std::string(util::TrimSpace(line.substr(0, colon))),
                               std::string(util::TrimSpace(line.substr(colon + 1))));
    cursor = probe;
  }

  // The END line starts a line; the body may be empty, so the newline before it may be the one that
  // ended the previous line.
  std::string endMarker = "-----END " + block.type + "-----";
  std::size_t bodyStart = static_cast<std::size_t>(cursor.data() - text.data());
  std::size_t endAt;
  if (text.substr(bodyStart).starts_with(endMarker)) {
    endAt = bodyStart;
  } else {
    auto found = text.find("\n" + endMarker, bodyStart);
    if (found == std::string_view::npos) return std::nullopt;
    endAt = found + 1;
  }
  std::string_view after = text.substr(endAt + endMarker.size());
  // Nothing but whitespace may share the line with the END marker.
  std::string_view tail = NextLine(after);
  if (!util::TrimSpace(tail).empty()) return std::nullopt;

  util::SecretString compact;
  for (char c : text.substr(bodyStart, endAt - bodyStart)) {
    if (!IsASCIISpace(c)) compact.push_back(c);
  }
  auto decoded = util::Base64Decode(std::string_view(compact.data(), compact.size()), util::B64::Std);
  if (!decoded) return std::nullopt;
  block.bytes.assign(decoded->begin(), decoded->end());
  // The block has its own copy by now, so the intermediate one is cleared.
  util::Wipe(*decoded);
  if (rest != nullptr) *rest = after;
  return block;
}

util::SecretBytes EncodePem(std::string_view type, std::span<const std::uint8_t> bytes, std::size_t lineLength) {
  util::SecretString body = util::Base64Encode<util::SecretString>(bytes, util::B64::Std);
  // Rounds up, as each line adds a newline: 141 characters at 70 per line give (141 + 69) / 70 =
  // 3. `lineLength` must not be 0.
  const std::size_t lines = (body.size() + lineLength - 1) / lineLength;
  constexpr std::string_view kDashes = "-----\n", kEnd = "-----END ";
  // Sized once: the block is written in place, never moved by a growing buffer.
  util::SecretBytes out(kBegin.size() + type.size() + kDashes.size() + body.size() + lines + kEnd.size() + type.size() +
                        kDashes.size());
  std::size_t at = 0;
  // Copies without a bounds check, so each piece put below must be counted in the size of `out`
  // above.
  auto put = [&out, &at](std::string_view s) {
    std::copy(s.begin(), s.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    at += s.size();
  };
  put(kBegin);
  put(type);
  put(kDashes);
  for (std::size_t i = 0; i < body.size(); i += lineLength) {
    put(std::string_view(body).substr(i, lineLength));
    put("\n");
  }
  put(kEnd);
  put(type);
  put(kDashes);
  return out;
}

}  // namespace brev::sshkey
