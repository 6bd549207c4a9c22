// The value of a write. It never comes from an argument or a terminal: it is piped on stdin (1 to 65536
// bytes of UTF-8, taken as they are), or generated here (--generate): a password sampled without bias
// from a fixed alphabet, or an SSH or PGP key pair with an optional generated passphrase. A supplied key's
// passphrase comes from a private file (--passphrase-file) or is none (--passphrase none); a key and its
// passphrase must open before anything is written.
//
// Every failure wipes what it read or generated before it returns; a secretInput that comes back is wiped
// by its holder (clear, or its own destruction).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/core/app.h"
#include "cli/core/flags.h"
#include "platform/fileinfo.h"
#include "util/error.h"
#include "util/io.h"
#include "util/secret.h"
#include "util/timeutil.h"

namespace brev::cli {

// The most bytes a piped value or a passphrase file may hold, and the most characters of a generated
// password.
inline constexpr std::size_t kMaxValueBytes = 65536;
// How long --generate waits for stdin to show that it is empty.
inline constexpr util::Duration kStdinProbeWait = std::chrono::seconds(2);

// The generation flags of one command: --generate, --length (32 by default), --charset.
struct generationFlags {
  std::shared_ptr<bool> generate = std::make_shared<bool>(false);
  std::shared_ptr<std::int64_t> length = std::make_shared<std::int64_t>(32);
  std::shared_ptr<std::string> charset = std::make_shared<std::string>();
};

// The values of the generation flags and which of them appeared on the command line.
struct generationOptions {
  bool generate = false;
  std::int64_t length = 32;
  std::string charset;
  bool shapeGiven = false;           // --length or --charset appeared
  bool anyGiven = false;             // --generate, --length or --charset appeared
  bool passphraseFileGiven = false;  // --passphrase-file appeared, even with an empty value
};

// Registers --generate, --length and --charset, in this order.
generationFlags addGenerationFlags(FlagSet& fs);
// The values, and the "given" marks from the flags that appeared on the command line.
generationOptions options(const generationFlags& flags, const FlagSet& fs);

// The public half of a generated key pair: an authorized_keys line or an armored PGP public key, and its
// fingerprint ("SHA256:..." for SSH, upper-case hexadecimal for PGP).
struct generatedPublic {
  std::string PublicKey;
  std::string Fingerprint;
};

// The value of one write.
struct secretInput {
  util::SecretBytes value;              // the piped bytes, a generated password, or a private key's text
  util::SecretBytes phrase;             // a key's passphrase; empty for none and for values that are not keys
  std::optional<util::Time> expiry;     // the earliest expiry of a PGP key
  std::optional<generatedPublic> pub;   // set only for a generated key pair

  // Overwrites the value and the passphrase with zeros at once.
  void clear();
};

// Random bytes: fills the whole buffer, or fails (a short fill is a failure).
using RandomSource = std::function<util::Status(std::span<std::uint8_t>)>;
// The operating system's cryptographic random source.
RandomSource cryptoRandom();

// The one input failure that is not the caller's to fix by changing the command (the underlying error is
// dropped).
inline constexpr util::Sentinel errCannotReadStdin{"cannot read stdin"};

// The alphabets of generated passwords.
inline constexpr std::string_view kAlnumAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// Every printable ASCII character but the space: the alphanumerics, then punctuation in code order.
inline constexpr std::string_view kDefaultAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
// The space and every printable ASCII character, in code order.
inline constexpr std::string_view kASCIIAlphabet =
    " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";

// The value of a write of the given Secret type from the value flags. Every error text is a usage text
// except errCannotReadStdin.
util::Result<secretInput> prepareSecretInput(App& app, std::string_view secretType, std::string_view passphrase,
                                             std::string_view passphraseFile, const generationOptions& gen);

// For --generate: stdin must be empty. Waits up to 2 seconds for stdin to become readable and then reads
// one byte (wiped at once); nothing is left blocked in the background.
util::Status probeEmptyStdin(util::Reader& in, util::Duration wait = kStdinProbeWait);

// n characters of the alphabet, each from one random byte; a byte at or above the largest multiple of the
// alphabet's size that fits in 256 is dropped, so every character is equally likely. Random bytes are read
// in blocks of at most 256. "invalid generation bounds" unless 1 <= n <= 65536 and the alphabet has 1 to
// 256 bytes; a failing random source fails the whole (the result is wiped).
util::Result<util::SecretBytes> sampleCharacters(const RandomSource& random, std::int64_t n, std::string_view alphabet);

// A supplied value's passphrase: none for a type that is not a key pair; for "ssh-key" and "pgp-key"
// exactly one of --passphrase none (an empty passphrase) and --passphrase-file.
util::Result<std::optional<util::SecretBytes>> readPairPassphrase(std::string_view secretType,
                                                                  std::string_view passphrase,
                                                                  std::string_view passphraseFile);

// A private file's bytes exactly as stored (nothing trimmed): the path must be a regular file, not a
// symbolic link, that neither group nor others may access, and the same file once opened; it holds 1 to
// 65536 bytes of UTF-8. The opening never blocks on a FIFO swapped in.
util::Result<util::SecretBytes> readPassphraseFile(const std::string& path);
// The same, once the path has been looked at (`looked`): opens, checks and reads.
util::Result<util::SecretBytes> readLookedPassphraseFile(const std::string& path, const platform::FileInfo& looked);

// A regular file that group and others may not access.
bool privateRegular(const platform::FileInfo& info);
// The open file is a regular file and the same one that was looked at before opening.
bool openedUnchanged(int fd, const platform::FileInfo& before);

// A key pair's text and passphrase must open: for "pgp-key" the key's earliest expiry (or none) comes
// back; any other type is read as an SSH key.
util::Result<std::optional<util::Time>> validatePairKey(std::string_view secretType,
                                                        std::span<const std::uint8_t> key,
                                                        std::span<const std::uint8_t> phrase);

}  // namespace brev::cli
