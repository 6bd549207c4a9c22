// PEM blocks (RFC 7468, with the RFC 1421 headers of legacy encrypted keys): finding the first block in a
// text and writing one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/secret.h"

namespace brev::sshkey {

struct PemBlock {
  std::string type;                                          // the word(s) between "BEGIN " and the dashes
  std::vector<std::pair<std::string, std::string>> headers;  // "Name: value" lines, in order
  util::SecretBytes bytes;                                   // the decoded body

  // The value of the first header with this name, or nullptr.
  const std::string* Header(std::string_view name) const;
};

// The first PEM block of the text: a "-----BEGIN <type>-----" line at the start of a line, optional header
// lines, a base64 body and the matching "-----END <type>-----" line. Text before the block is skipped.
// `rest` receives what follows the END line. nullopt when there is no block or the first one is malformed.
std::optional<PemBlock> DecodeFirstPem(std::string_view text, std::string_view* rest);

// The block as text: BEGIN line, base64 body in lines of `lineLength` characters, END line, each ended by
// a newline.
util::SecretBytes EncodePem(std::string_view type, std::span<const std::uint8_t> bytes, std::size_t lineLength);

// Space, tab, carriage return, line feed, vertical tab and form feed.
bool IsASCIISpace(char c);

// The first line of the text without its line feed; `text` moves past it (to its end when there is no
// line feed).
std::string_view NextLine(std::string_view& text);

}  // namespace brev::sshkey
