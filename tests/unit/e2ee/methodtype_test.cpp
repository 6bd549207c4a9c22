/*
 * Pins the exact strings of the method types and what each maps to: its list of Secret types, its
 * material type and its place in the usage text. Parsing must match exactly, with no trimming or
 * case folding, and unknown names give an empty result instead of an error.
 */
#include "e2ee/methodtype.h"

#include "testutil.h"

namespace brev::e2ee {
namespace {

TEST(MethodType, Parse) {
  for (const char* ok : {"password", "password+totp", "api-key", "ssh-key", "pgp-key", "config-file"}) {
    EXPECT_EQ(ParseMethodType(ok), std::optional<MethodType>(ok)) << ok;
  }
  for (const char* bad : {"Password", " password", "password ", "file", "", "totp", "passphrase"}) {
    EXPECT_FALSE(ParseMethodType(bad)) << bad;
  }
}

TEST(MethodType, SecretAndMaterialTypes) {
  EXPECT_EQ(SecretTypes("ssh-key"), (std::vector<std::string>{"passphrase", "ssh-key"}));
  EXPECT_EQ(SecretTypes("password+totp"), (std::vector<std::string>{"password", "totp"}));
  EXPECT_EQ(SecretTypes("config-file"), (std::vector<std::string>{"config-file"}));
  EXPECT_TRUE(SecretTypes("file").empty());
  // Changes a returned list and asks again, which shows that callers get their own copy and cannot
  // alter the shared table.
  auto mine = SecretTypes("pgp-key");
  mine[0] = "changed";
  mine.push_back("more");
  EXPECT_EQ(SecretTypes("pgp-key"), (std::vector<std::string>{"passphrase", "pgp-key"}));
  // The material type is a single value even where there are two Secret types: password+totp gives
  // password.
  EXPECT_EQ(MaterialType("password+totp"), "password");
  EXPECT_EQ(MaterialType("ssh-key"), "ssh-key");
  EXPECT_EQ(MaterialType("api-key"), "api-key");
  EXPECT_EQ(MaterialType("nope"), "");
}

TEST(MethodType, ListAndUsage) {
  // The order counts too, since the usage text lists the types in the same sequence.
  EXPECT_EQ(MethodTypes(), (std::vector<MethodType>{"password", "password+totp", "api-key", "ssh-key", "pgp-key",
                                                    "config-file"}));
  EXPECT_EQ(MethodTypeUsage(),
            "--type must be password, password+totp, api-key, ssh-key, pgp-key, or config-file");
}

}  // namespace
}  // namespace brev::e2ee
