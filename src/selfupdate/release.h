// The vocabulary of releases: what a release version is and how two are ordered, which builds can update
// themselves, what a build's archive is called and which digest the checksum list gives it, and the check of the detached SSH signature over a
// release's checksum list against the release signing key. No state, no files, no network: an update is
// only ever as trusted as VerifySSHSig.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/secret.h"

namespace brev::selfupdate {

// The SSH signature namespace of releases.
inline constexpr std::string_view kReleaseNamespace = "brevane-release";

// A text taken from a release before it is verified (what VERSION names, a field of a signature blob), as
// every message and the stored state show it: quoted, at most its first 40 bytes, "…" marking a cut.
// Whoever can answer for the download endpoint can write these texts; the cut keeps them from filling a
// message that agents read.
std::string quoteHead(std::string_view text);

// A release version "v<major>.<minor>.<patch>", each part 1 to 9 ASCII digits (leading zeros allowed).
struct semver {
  std::uint32_t major = 0, minor = 0, patch = 0;
  bool less(const semver& o) const;
};

std::optional<semver> parseVersion(std::string_view text);
bool IsRelease(std::string_view text);
// a is a release version greater than the release version b; anything that is not a release gives false.
bool Newer(std::string_view a, std::string_view b);

// Whether this build can update itself: nothing, or the reason it cannot (macOS builds are not published,
// an unstamped build is no release, other systems have no build). installScript names where to get one.
util::Status Supported(std::string_view version, std::string_view goos, std::string_view installScript);

// "brev_<version>_<os>_<arch>" with ".zip" for "windows", else ".tar.gz".
std::string ArchiveName(std::string_view version, std::string_view goos, std::string_view goarch);

// The digest a checksum list ("<hex digest> <name>" or "<hex digest> *<name>" lines) gives the named
// file: that of its first line of two fields naming it with 64 characters, lower case; nothing when no line
// does. A line longer than 65536 bytes ends the list.
std::optional<std::string> lookupSum(std::string_view list, std::string_view name);

// The base64 blob of an armored SSH signature ("-----BEGIN SSH SIGNATURE-----" ... "-----END SSH
// SIGNATURE-----", CR LF read as LF, the base64 broken into lines of any length).
util::Result<util::Bytes> dearmor(std::string_view armored);

// Verifies an armored SSHSIG signature of message under namespace by the trusted key (an authorized_keys
// line "ssh-ed25519 <base64>" with an optional comment). Only the trusted key itself can sign: a blob
// naming any other key fails before its signature is looked at. Hashes "sha256" and "sha512".
util::Status VerifySSHSig(std::string_view trustedKey, std::string_view nameSpace, std::string_view message,
                          std::string_view armored);

}  // namespace brev::selfupdate
