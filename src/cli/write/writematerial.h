// The value flags of a write (materialFlags) that turn into the value to write (writeMaterial), and the
// printing of the ids a graph write created.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/core/app.h"
#include "cli/core/flags.h"
#include "cli/core/output.h"
#include "cli/write/secretinput.h"
#include "util/secret.h"

namespace brev::cli {

// The value of one write: the secretInput and the TOTP seed read from --totp-file (empty without it), in
// wiping buffers that are wiped when the material goes.
struct writeMaterial {
  secretInput input;
  util::SecretBytes totp;

  // Overwrites the value, the passphrase and the TOTP seed with zeros at once.
  void clear();
};

// The value flags of one command.
struct materialFlags {
  const FlagSet* set = nullptr;  // the command's flag set, to learn which flags appeared
  std::shared_ptr<std::string> totpPath;  // --totp-file; null when the command does not register it
  std::shared_ptr<std::string> passphraseMode = std::make_shared<std::string>();  // --passphrase
  std::shared_ptr<std::string> passphrasePath = std::make_shared<std::string>();  // --passphrase-file
  generationFlags generation;

  // The value of a write of the Secret type; passwordTOTP says the field is a password+totp field. A
  // failure has been reported and its exit code comes back: usage (2) for every refusal, 1 when stdin
  // cannot be read.
  std::expected<writeMaterial, int> read(App& app, const output& out, bool passwordTOTP,
                                         std::string_view secretType) const;
};

// Registers --passphrase, --passphrase-file, the generation flags and, when asked for, --totp-file.
materialFlags addMaterialFlags(FlagSet& fs, bool withTOTPFile);

// The ids a graph write created, keyed "target_id", "identity_id", "auth_method_id" and
// "<secret type with - as _>_secret_id".
using writeIDs = std::map<std::string, std::string>;

// Prints the ids (and a generated key's public half): with --json one JSON object of every member, else one
// "key<TAB>value" line per known key in a fixed order. 0, or the failed write reported (exit 1).
int printWriteIDs(const output& out, writeIDs ids, const std::optional<generatedPublic>& pub);

}  // namespace brev::cli
