// The flags every write command shares: the approval and connection flags (writerFlags) with one set of
// refusals, the value flags (materialFlags) that turn into the value to write (writeMaterial), and the
// printing of the ids a graph write created.
//
// Calling order in a write command: addWriterFlags and, where a value is written, addMaterialFlags; parse;
// refusal and the Ask options; read of the material; open the writer; write; clear the material on every
// way out.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/app.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "cli/secretinput.h"
#include "client/writeapproval.h"
#include "util/secret.h"

namespace brev::cli {

// What a write needs of the writer.
enum class writerKind {
  writeResolve = 0,  // promote and discard: the Agent key is wiped once the identity is loaded
  writeSeal = 1,     // writes that seal a value or write a graph node: a signing pin is required
  writeDelete = 2,   // deletes: the Agent key is wiped at once; ownership is asked of the service
};

// The parsed approval and connection flags of one write command.
struct writerFlags {
  std::shared_ptr<bool> noWait = std::make_shared<bool>(false);        // --no-wait
  std::shared_ptr<std::string> resume = std::make_shared<std::string>();  // --ask
  std::shared_ptr<bool> fence;  // --always-ask; null when the command does not register it
  std::shared_ptr<serviceFlags> service = std::make_shared<serviceFlags>();  // --json, --token, --timeout
  client::WriteAsk ask;  // the reason and the seconds to wait, filled by the command

  // --always-ask is registered and set.
  bool fenced() const { return fence && *fence; }
  // The usage refusal of these flags for the command word, or empty: a negative --timeout, an --ask that
  // is not a canonical Write Approval id, and (sealing writes, whose stdin carries the value) --token -.
  std::string refusal(std::string_view command, writerKind kind) const;
};

// Registers --no-wait, --ask, --json, --token, --timeout and, when asked for, --always-ask.
writerFlags addWriterFlags(FlagSet& fs, bool withAlwaysAsk);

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
  step<writeMaterial> read(App& app, const output& out, bool passwordTOTP, std::string_view secretType) const;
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
