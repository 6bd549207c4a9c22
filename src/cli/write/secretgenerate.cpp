// The value of a write: generation flags, the two roads of prepareSecretInput (generated or piped), the
// empty-stdin probe and the sampling of generated passwords.
#include <algorithm>

#include "cli/vault/writeplan.h"
#include "cli/write/secretinput.h"
#include "keymaterial/keymaterial.h"
#include "util/utf8.h"

namespace brev::cli {

// Produces the secret value a command will write, either by sampling or key generation, or by
// reading stdin. prepareSecretInput picks the road from gen.generate, and both roads hand back a
// secretInput that owns its bytes. Flags are checked before stdin is touched, and stdin before
// anything is generated. Key pairs from either road then pass the same opening check, which also
// fills in the expiry.
static_assert(kDefaultAlphabet.size() == 94);
static_assert(kAlnumAlphabet.size() == 62);
// One more than the default alphabet, for the space. A character lost from or added to one of
// these literals stops the build.
static_assert(kASCIIAlphabet.size() == 95);

namespace {

// The length of a generated key passphrase.
constexpr std::int64_t kKeyPassphraseLength = 32;

// The generation checks that need no input, in their order: the type, the shape flags, the length, the
// alphabet, the passphrase options.
util::Result<std::string_view> checkGeneration(std::string_view secretType, std::string_view passphrase,
                                               std::string_view passphraseFile, const generationOptions& gen) {
  // The alphabet is returned for key pairs too, but generatedInput uses it only for passwords.
  if (secretType != "password" && !isKeyPairType(secretType)) {
    return util::Fail(
        "--generate supports passwords, pgp-key and ssh-key only; API keys, TOTP seeds and Config files must be "
        "supplied by the Target");
  }
  // The length has a default of 32, so its value cannot tell whether the flag was typed; the
  // shapeGiven mark can.
  if (gen.shapeGiven && secretType != "password") return util::Fail("--length and --charset apply only to generated passwords");
  if (gen.length < 1 || gen.length > static_cast<std::int64_t>(kMaxValueBytes)) {
    return util::Fail("--length must be between 1 and 65536");
  }
  std::string_view alphabet;
  if (gen.charset.empty()) {
    alphabet = kDefaultAlphabet;
  } else if (gen.charset == "alnum") {
    alphabet = kAlnumAlphabet;
  } else if (gen.charset == "ascii") {
    alphabet = kASCIIAlphabet;
  } else {
    return util::Fail("--charset must be alnum or ascii");
  }
  // A --passphrase-file with an empty value still counts as given, so it is refused and not
  // silently ignored.
  bool fileOption = !passphraseFile.empty() || gen.passphraseFileGiven;
  if (secretType == "password" && (!passphrase.empty() || fileOption)) {
    return util::Fail("passphrase options apply only to PGP/SSH keys");
  }
  // An empty passphrase is let through and means the same as "none": generateKeyPair makes a
  // phrase only for "generate".
  if (isKeyPairType(secretType) && (fileOption || (!passphrase.empty() && passphrase != "none" && passphrase != "generate"))) {
    return util::Fail(
        "generated keys accept only --passphrase none or --passphrase generate; never pass a literal passphrase");
  }
  return alphabet;
}

// A new key pair, its passphrase generated when asked for.
util::Result<secretInput> generateKeyPair(App& app, std::string_view secretType, std::string_view passphrase) {
  // The phrase has to exist before the pair, because the generators take it along. It stays in the
  // result so that the caller can store it with the key.
  secretInput in;
  if (passphrase == "generate") {
    auto phrase = sampleCharacters(cryptoRandom(), kKeyPassphraseLength, kDefaultAlphabet);
    if (!phrase) return util::Fail("could not generate a key passphrase");
    in.phrase = std::move(*phrase);
  }
  // Whatever is not "ssh-key" becomes a PGP key, so the type must have passed isKeyPairType
  // before.
  auto pair = secretType == "ssh-key" ? keymaterial::GenerateSSH(in.phrase)
                                      : keymaterial::GeneratePGP(in.phrase, app.now());
  if (!pair) return util::Fail("could not generate the key pair");
  in.value = std::move(pair->Private);
  in.pub = generatedPublic{std::move(pair->Public), std::move(pair->Fingerprint)};
  return in;
}

util::Result<secretInput> generatedInput(App& app, std::string_view secretType, std::string_view passphrase,
                                         std::string_view passphraseFile, const generationOptions& gen) {
  auto alphabet = checkGeneration(secretType, passphrase, passphraseFile, gen);
  if (!alphabet) return std::unexpected(alphabet.error());
  // Piped data next to --generate would be a second value, so it is refused. The probe may wait up
  // to two seconds, which is why the flag checks come first; a terminal or an absent stdin is not
  // probed.
  if (app.Stdin && !app.stdinIsTerminal()) {
    if (auto st = probeEmptyStdin(*app.Stdin); !st) return std::unexpected(st.error());
  }
  if (isKeyPairType(secretType)) return generateKeyPair(app, secretType, passphrase);
  auto value = sampleCharacters(cryptoRandom(), gen.length, *alphabet);
  if (!value) return util::Fail("could not generate a password");
  secretInput in;
  in.value = std::move(*value);
  return in;
}

// Stdin to its end, at most one byte past the limit.
util::Result<util::SecretBytes> readStdinValue(util::Reader& in) {
  // The extra byte tells a value of exactly 65536 bytes from a longer one: got reaches 65537 only
  // when there was too much.
  util::SecretBytes buf(kMaxValueBytes + 1);
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = in.Read({reinterpret_cast<char*>(buf.data()) + got, buf.size() - got});
    if (!n) return util::Fail(errCannotReadStdin);  // buf wipes itself
    // A read may return fewer bytes than asked for, so only a read of zero bytes marks the end.
    if (*n == 0) break;
    got += *n;
  }
  std::string_view text = util::AsText({buf.data(), got});
  if (got == 0 || got > kMaxValueBytes || !util::ValidUTF8(text)) {
    return util::Fail("stdin must contain 1–65536 bytes of UTF-8");
  }
  buf.resize(got);
  return buf;
}

util::Result<secretInput> suppliedInput(App& app, std::string_view secretType, std::string_view passphrase,
                                        std::string_view passphraseFile, const generationOptions& gen) {
  // Without --generate these flags would have no effect, so they are refused before stdin is read.
  if (gen.shapeGiven) return util::Fail("--length and --charset require --generate");
  if (!app.Stdin || app.stdinIsTerminal()) return util::Fail("pipe the supplied value on stdin; terminal input would echo it");
  auto value = readStdinValue(*app.Stdin);
  if (!value) return std::unexpected(value.error());
  auto phrase = readPairPassphrase(secretType, passphrase, passphraseFile);
  if (!phrase) return std::unexpected(phrase.error());
  secretInput in;
  in.value = std::move(*value);
  // For a type that is not a key pair there is no passphrase, and in.phrase stays empty.
  if (*phrase) in.phrase = std::move(**phrase);
  return in;
}

}  // namespace

// Overwrites the bytes but keeps both lengths, so a cleared input does not look empty. The expiry
// and the public half are left alone.
void secretInput::clear() {
  util::Wipe(value.data(), value.size());
  util::Wipe(phrase.data(), phrase.size());
}

// The FlagSet gets raw pointers into shared storage, which stay valid when the struct is returned
// or copied. A copy must live until parsing is done and the values are read.
generationFlags addGenerationFlags(FlagSet& fs) {
  generationFlags f;
  fs.Bool("generate", f.generate.get());
  fs.Int("length", f.length.get());
  fs.String("charset", f.charset.get());
  return f;
}

// Must run after parsing, since both the values and the Given marks are read here. Later parsing
// does not reach the returned copy.
generationOptions options(const generationFlags& flags, const FlagSet& fs) {
  generationOptions o{.generate = *flags.generate, .length = *flags.length, .charset = *flags.charset};
  o.shapeGiven = fs.Given("length") || fs.Given("charset");
  o.anyGiven = o.shapeGiven || fs.Given("generate");
  o.passphraseFileGiven = fs.Given("passphrase-file");
  return o;
}

// FillRandom returns nothing to check, so this source reports success once it returns.
RandomSource cryptoRandom() {
  return [](std::span<std::uint8_t> out) -> util::Status {
    util::FillRandom(out);
    return {};
  };
}

util::Result<secretInput> prepareSecretInput(App& app, std::string_view secretType, std::string_view passphrase,
                                             std::string_view passphraseFile, const generationOptions& gen) {
  auto in = gen.generate ? generatedInput(app, secretType, passphrase, passphraseFile, gen)
                         : suppliedInput(app, secretType, passphrase, passphraseFile, gen);
  if (!in) return in;
  // Generated pairs are checked as well as supplied ones, so no key leaves here unless it opens
  // with the phrase stored beside it.
  if (isKeyPairType(secretType)) {
    auto expiry = validatePairKey(secretType, in->value, in->phrase);
    if (!expiry) return std::unexpected(expiry.error());  // `in` wipes itself on the way out
    in->expiry = *expiry;
  }
  return in;
}

// Waits before reading because a read on a pipe that is open but silent would block. A closed or
// empty stdin becomes readable too, and its read then returns zero bytes, which is the success
// case.
util::Status probeEmptyStdin(util::Reader& in, util::Duration wait) {
  auto ready = in.WaitReadable(wait);
  if (!ready) return util::Fail("--generate requires empty nonterminal stdin");
  if (!*ready) {
    return util::Fail(
        "--generate requires empty stdin, but stdin stayed open without data: run the command with < /dev/null");
  }
  // The byte may be the start of a real secret, so it is held in a wiping array.
  util::SecretArray<char, 1> probe;
  auto n = in.Read(probe);
  if (n && *n > 0) return util::Fail("--generate and a supplied stdin value are mutually exclusive");
  if (!n) return util::Fail("--generate requires empty nonterminal stdin");
  return {};
}

util::Result<util::SecretBytes> sampleCharacters(const RandomSource& random, std::int64_t n, std::string_view alphabet) {
  // One random byte can pick among at most 256 characters, hence the upper bound; an empty
  // alphabet would make the modulo below divide by zero.
  if (n < 1 || n > static_cast<std::int64_t>(kMaxValueBytes) || alphabet.empty() || alphabet.size() > 256) {
    return util::Fail("invalid generation bounds");
  }
  const std::size_t want = static_cast<std::size_t>(n);
  const unsigned size = static_cast<unsigned>(alphabet.size());
  // With 94 characters, 256 % 94 is 68 and the limit 188, so each character is hit by exactly two
  // byte values. With 62 the limit is 248, four values each.
  const unsigned limit = 256 - (256 % size);  // bytes at or above it would favour the first characters
  util::SecretBytes out;
  // Room for the full length up front keeps the growing secret from being moved to a new buffer.
  out.reserve(want);
  util::SecretBytes block(256);  // wiped when it goes, on every way out
  while (out.size() < want) {
    // Asks only for as many bytes as characters are missing. Dropped bytes leave a gap that the
    // next round fills: if 24 of 32 are kept, 8 more are drawn.
    std::span<std::uint8_t> chunk(block.data(), std::min<std::size_t>(want - out.size(), block.size()));
    if (auto st = random(chunk); !st) return std::unexpected(st.error());
    for (std::uint8_t b : chunk) {
      if (b >= limit) continue;
      out.push_back(static_cast<std::uint8_t>(alphabet[b % size]));
      if (out.size() == want) break;
    }
  }
  return out;
}

}  // namespace brev::cli
