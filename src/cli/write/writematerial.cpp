/*
 * Registers the value flags of a write, reads them into the material to be written, and prints the
 * ids that come back. addMaterialFlags must run before the flag set is parsed and read after it,
 * because the parser fills the strings that read looks at. Printing stands apart and shares no
 * state with the two.
 */
#include "cli/write/writematerial.h"

#include <array>

#include <nlohmann/json.hpp>

namespace brev::cli {

namespace {

// The keys printWriteIDs writes as text lines, in this order.
constexpr std::array<std::string_view, 13> kWriteIDOrder = {
    "target_id",          "grant_id",          "identity_id",          "auth_method_id",
    "password_secret_id", "api_key_secret_id", "totp_secret_id",       "ssh_key_secret_id",
    "pgp_key_secret_id",  "passphrase_secret_id", "config_file_secret_id", "public_key",
    "fingerprint",
};

}  // namespace

void writeMaterial::clear() {
  input.clear();
  util::Wipe(totp.data(), totp.size());
}

materialFlags addMaterialFlags(FlagSet& fs, bool withTOTPFile) {
  materialFlags m;
  m.set = &fs;
  // The flag set gets raw pointers, while the shared pointers in m own the strings, so copies of m
  // see the parsed values. Some copy has to outlive the parse.
  fs.String("passphrase", m.passphraseMode.get());
  fs.String("passphrase-file", m.passphrasePath.get());
  m.generation = addGenerationFlags(fs);
  if (withTOTPFile) {
    m.totpPath = std::make_shared<std::string>();
    fs.String("totp-file", m.totpPath.get());
  }
  return m;
}

step<writeMaterial> materialFlags::read(App& app, const output& out, bool passwordTOTP,
                                        std::string_view secretType) const {
  std::string totpFile = totpPath ? *totpPath : std::string();
  // Refuses both mismatches at once: a password+totp field without a file (true != false) and any
  // other field with one (false != true).
  if (passwordTOTP != !totpFile.empty()) {
    return ended(out.usageError("password+totp requires --totp-file; other Method types do not accept it"));
  }
  writeMaterial m;
  if (!totpFile.empty()) {
    // Read ahead of the secret input, so a bad seed file ends the command before stdin is touched.
    auto seed = readPassphraseFile(totpFile);
    if (!seed) {
      return ended(out.usageError("--totp-file requires a private regular file containing 1–65536 UTF-8 bytes"));
    }
    m.totp = std::move(*seed);
  }
  auto input = prepareSecretInput(app, secretType, *passphraseMode, *passphrasePath, options(generation, *set));
  if (!input) {
    if (input.error().Is(errCannotReadStdin)) return ended(out.fail(input.error()));
    return ended(out.usageError(input.error().Message()));
  }
  m.input = std::move(*input);
  return m;
}

// Takes ids by value because the public half is added to it.
int printWriteIDs(const output& out, writeIDs ids, const std::optional<generatedPublic>& pub) {
  if (pub) {
    ids["public_key"] = pub->PublicKey;
    if (!pub->Fingerprint.empty()) ids["fingerprint"] = pub->Fingerprint;
  }
  if (out.json) {
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    for (const auto& [k, v] : ids) obj[k] = v;
    return out.emitJSON(obj);
  }
  std::string text;
  // A key outside the list is left out of the text but does appear in the JSON above, so a new
  // kind of id needs an entry in kWriteIDOrder.
  for (std::string_view key : kWriteIDOrder) {
    auto it = ids.find(std::string(key));
    if (it == ids.end()) continue;
    text += it->first + "\t" + it->second + "\n";
  }
  return out.emit(text);
}

}  // namespace brev::cli
