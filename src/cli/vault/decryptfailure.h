// Why a handed-over value was refused. A refusal always ends the command with reason integrity.
#pragma once

#include <cstdint>
#include <string>

namespace brev::cli {

struct decryptFailure {
  std::string stage{};     // "framing", "signature", "unwrap", "payload" or "unlock"
  std::string typ{};       // the field type; empty when the failure concerns the login as a whole
  std::string secretID{};  // the field's Secret id; "unknown" when it is not known
  std::string target{};    // the Credential's name
  std::string identity{};  // the login's name
  std::string mismatch{};  // a sentence that replaces the stage's own wording (payload stage only)
  std::string reason{};    // the signature finding: unsigned, unreadable, signer_newer, signer_older or bad
  std::int64_t signer = 0;  // the vault key version read from the signature; 0 when none could be read
  std::int64_t pinned = 0;  // the vault key version of the signing pin
  std::string chain{};        // with signer_newer: why the pinned version does not vouch for the signer

  // "refusing <what>: <why> (stage: <stage>)" and the like.
  std::string message() const;
  // What to do about it.
  std::string hint() const;
};

}  // namespace brev::cli
