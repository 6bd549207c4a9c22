/*
 * Versions are parsed strictly into three numbers, and both the release test and the ordering of
 * two versions rest on that one parser, so text that fails it is neither a release nor newer than
 * anything. The checksum lookup scans its list from the top and stops at the first usable line.
 * Nothing here keeps state: string views go in, and results come back by value.
 */
#include "selfupdate/release.h"

#include <tuple>
#include <vector>

#include "e2ee/primitives.h"
#include "util/encoding.h"
#include "util/format.h"
#include "util/strings.h"

namespace brev::selfupdate {

namespace {

// Nine digits at most keep the value within 32 bits (999999999 against 4294967295), so the sum
// below cannot overflow. Signs, spaces and letters fail as non-digits.
std::optional<std::uint32_t> versionPart(std::string_view p) {
  if (p.empty() || p.size() > 9) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return v;
}

}  // namespace

std::string quoteHead(std::string_view text) { return util::QuoteHead(text, 40); }

// The parts compare as numbers, major first: 1.10.0 is above 1.9.9, which text order would
// reverse.
bool semver::less(const semver& o) const { return std::tie(major, minor, patch) < std::tie(o.major, o.minor, o.patch); }

std::optional<semver> parseVersion(std::string_view text) {
  if (!text.starts_with('v')) return std::nullopt;
  text.remove_prefix(1);
  std::optional<std::uint32_t> parts[3];
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    parts[i] = versionPart(text.substr(0, dot));
    if (!parts[i]) return std::nullopt;
    text.remove_prefix(i < 2 ? dot + 1 : dot);
  }
  return semver{*parts[0], *parts[1], *parts[2]};
}

bool IsRelease(std::string_view text) { return parseVersion(text).has_value(); }

bool Newer(std::string_view a, std::string_view b) {
  auto va = parseVersion(a), vb = parseVersion(b);
  return va && vb && vb->less(*va);
}

std::optional<std::string> lookupSum(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    std::size_t nl = list.find('\n');
    // Without a line feed nl is npos and substr takes the whole rest, so an unterminated last line
    // still counts.
    std::string_view line = list.substr(0, nl);
    list = nl == std::string_view::npos ? std::string_view() : list.substr(nl + 1);
    if (line.size() > 65536) break;  // a line longer than the reader takes ends the list
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && util::IsSpace(static_cast<unsigned char>(line[i]))) ++i;
      std::size_t start = i;
      while (i < line.size() && !util::IsSpace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() != 2) continue;
    std::string_view file = fields[1];
    if (file.starts_with('*')) file.remove_prefix(1);
    // A line that names the file with a digest of another length is passed over, and a later line
    // may still supply it. The 64 characters are not checked to be hex here.
    if (file != name || fields[0].size() != 64) continue;
    return util::ToLowerASCII(fields[0]);
  }
  return std::nullopt;
}

util::Status Supported(std::string_view version, std::string_view goos, std::string_view installScript) {
  if (goos == "darwin") return util::Fail(std::string("no macOS build is published \u2014 brev on macOS is built from source"));
  if (goos == "linux" || goos == "windows") {
    if (IsRelease(version)) return {};
    return util::Fail(util::Sprintf("this is an unstamped %q build, not a release \u2014 install one with %s", version,
                                    installScript));
  }
  return util::Fail(util::Sprintf("no %s build is published", goos));
}

std::string ArchiveName(std::string_view version, std::string_view goos, std::string_view goarch) {
  return util::Sprintf("brev_%s_%s_%s%s", version, goos, goarch, goos == "windows" ? ".zip" : ".tar.gz");
}

}  // namespace brev::selfupdate
