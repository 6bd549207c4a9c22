/*
 * Checks how saveRequestFrom turns command-line values into a save request or a refusal. One table
 * gives each bad part and its exact message; the other tests cover normalising, sorting and the
 * limits that are still accepted. The function works on plain values, so no Captured app or
 * service is involved.
 */
#include "cli/write/save.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace brev::cli;

namespace {

const std::string kSaveOneName = "save takes exactly one Credential name";
const std::string kSaveBadName = "save: the Credential name must be nonblank and at most 200 characters";
const std::string kSaveBadLogin = "save: --login must be nonblank and at most 200 characters";
const std::string kSaveBadField = "save: --field must be password, totp, api-key, ssh-key, pgp-key or file";
const std::string kTOTPFile =
    "save: --totp-file goes with --field password, which saves the password and its one-time code together";
const std::string kDistinct = "save: each --address must be a distinct host, host:port or *.wildcard";
const std::string kTooMany = "save: at most 16 --address values";

// The hosts differ by number, h0 up to h(n-1), so a long list breaks only the count limit and not
// the rule against repeats.
std::vector<std::string> hosts(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("h" + std::to_string(i) + ".example.com");
  return out;
}

// Only the refusal is compared, so a case needs no expected request.
struct saveCase {
  std::string what;
  std::vector<std::string> positionals;
  std::string login;
  std::string field;
  bool totpFile = false;
  std::vector<std::string> addresses;
  std::string refusal;
};

}  // namespace

TEST(SaveRequestFrom, RefusesEachUnsoundPartWithItsOwnMessage) {
  const std::string longName(201, 'a');
  // Most cases break one rule, with the limits set one past the edge: 201 characters, 17
  // addresses. The last breaks two, being 17 long with h0 repeated, and expects the message about
  // distinct addresses, so that rule is reported ahead of the count. A login of one space is
  // refused, although an empty login is allowed and means none. Addresses are compared without
  // regard to case.
  const std::vector<saveCase> cases = {
      {"no name", {}, "", "password", false, {}, kSaveOneName},
      {"two names", {"a", "b"}, "", "password", false, {}, kSaveOneName},
      {"name of spaces", {"   "}, "", "password", false, {}, kSaveBadName},
      {"name too long", {longName}, "", "password", false, {}, kSaveBadName},
      {"login of one space", {"gh"}, " ", "password", false, {}, kSaveBadLogin},
      {"capital field word", {"gh"}, "", "Password", false, {}, kSaveBadField},
      {"wire type as field word", {"gh"}, "", "config-file", false, {}, kSaveBadField},
      {"no field", {"gh"}, "", "", false, {}, kSaveBadField},
      {"totp file beside totp", {"gh"}, "", "totp", true, {}, kTOTPFile},
      {"blank address", {"gh"}, "", "password", false, {"a.example.com", " "}, kDistinct},
      {"addresses differing in case", {"gh"}, "", "password", false, {"A.example.com", "a.EXAMPLE.com"}, kDistinct},
      {"seventeen addresses", {"gh"}, "", "password", false, hosts(17), kTooMany},
      {"seventeen with a repeat", {"gh"}, "", "password", false,
       [] {
         auto h = hosts(16);
         h.push_back(h.front());
         return h;
       }(),
       kDistinct},
  };
  for (const auto& c : cases) {
    saveRequestResult got = saveRequestFrom(c.positionals, c.login, c.field, c.totpFile, c.addresses);
    EXPECT_EQ(got.refusal, c.refusal) << c.what;
  }
}

TEST(SaveRequestFrom, NormalisesNamesKeepsTheFieldWordAndSortsAddresses) {
  // Each value needs some change here: the name is trimmed and composed, the login trimmed, the
  // addresses put in lower case and sorted. '*' sorts before letters, so the wildcard comes first.
  auto got = saveRequestFrom({" Cafe\xCC\x81 "}, " ops ", "file", false, {"B.example.com", "*.Example.org", "a:8443"});
  ASSERT_EQ(got.refusal, "");
  EXPECT_EQ(got.request.name, "Caf\xC3\xA9");  // NFC, trimmed
  EXPECT_EQ(got.request.login, "ops");
  EXPECT_EQ(got.request.field, "file");
  // The request keeps both forms: field holds the word the user typed, secretType the type it maps
  // to. Passing the word on as a type would be wrong for "file".
  EXPECT_EQ(got.request.secretType, "config-file");
  EXPECT_EQ(got.request.addresses, (std::vector<std::string>{"*.example.org", "a:8443", "b.example.com"}));
  // saveRequestFrom takes no group argument, so the member stays empty in its result.
  EXPECT_EQ(got.request.group, "");
  EXPECT_FALSE(got.request.totpFile);
}

TEST(SaveRequestFrom, AcceptsNoLoginNoAddressesSixteenAddressesAndATOTPFileWithAPassword) {
  auto bare = saveRequestFrom({"gh"}, "", "api-key", false, {});
  ASSERT_EQ(bare.refusal, "");
  EXPECT_EQ(bare.request.login, "");
  EXPECT_TRUE(bare.request.addresses.empty());

  // Sixteen is the last count accepted. A TOTP file is allowed here because the field is
  // "password"; beside "totp" it is refused.
  auto sixteen = saveRequestFrom({"gh"}, "", "password", true, hosts(16));
  ASSERT_EQ(sixteen.refusal, "");
  EXPECT_EQ(sixteen.request.addresses.size(), 16u);
  EXPECT_TRUE(sixteen.request.totpFile);
}
