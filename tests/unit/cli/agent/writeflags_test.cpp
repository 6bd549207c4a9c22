#include "cli/agent/writeflags.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "../../sshkey/external_tools.h"
#include "cli/write/writematerial.h"
#include "../testapp.h"

using namespace brev;
using namespace brev::cli;
using brev::cli::testing::Captured;
using brev::testtools::S;
using brev::testtools::TempDir;
using brev::testtools::WriteFile;

namespace {

struct parsedWrite {
  FlagSet fs{"save"};
  writerFlags writer;
  materialFlags material;
  bool ok = false;
  parsedWrite(std::vector<std::string> args, bool alwaysAsk = false, bool totp = true) {
    writer = addWriterFlags(fs, alwaysAsk);
    material = addMaterialFlags(fs, totp);
    auto rest = parseInterspersed(fs, args);
    ok = rest.has_value();
  }
};

}  // namespace

TEST(WriterFlags, RefusalsInTheirOrder) {
  const std::string wap = "wap_" + std::string(32, 'a');
  struct Case {
    std::vector<std::string> args;
    writerKind kind;
    std::string want;
  } cases[] = {
      {{"--timeout", "0"}, writerKind::writeSeal, ""},
      {{"--timeout", "-1", "--ask", "x", "--token", "-"}, writerKind::writeSeal, "save: --timeout must not be negative"},
      {{"--ask", "wap_" + std::string(31, 'a') + "1"}, writerKind::writeDelete, "save: --ask requires a canonical Write Approval id"},
      {{"--ask", "wap_" + std::string(31, 'a') + "8"}, writerKind::writeDelete, "save: --ask requires a canonical Write Approval id"},
      {{"--ask", "wap_" + std::string(31, 'a') + "9"}, writerKind::writeDelete, "save: --ask requires a canonical Write Approval id"},
      {{"--ask", "wap_" + std::string(31, 'a') + "A"}, writerKind::writeDelete, "save: --ask requires a canonical Write Approval id"},
      {{"--ask", "wap_" + std::string(31, 'a')}, writerKind::writeDelete, "save: --ask requires a canonical Write Approval id"},
      {{"--ask", "wap_" + std::string(33, 'a')}, writerKind::writeDelete, "save: --ask requires a canonical Write Approval id"},
      {{"--ask", "grp_" + std::string(32, 'a')}, writerKind::writeDelete, "save: --ask requires a canonical Write Approval id"},
      {{"--ask", wap, "--token", " - "}, writerKind::writeSeal, "save: stdin is reserved for material; use --token @<file> or BREVANE_TOKEN"},
      {{"--ask", wap, "--token", " - "}, writerKind::writeDelete, ""},
      {{"--token", "-"}, writerKind::writeResolve, ""},
  };
  for (const auto& c : cases) {
    parsedWrite p(c.args);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.writer.refusal("save", c.kind), c.want) << c.args[0] << " " << c.args[1];
  }
}

TEST(WriterFlags, AlwaysAskOnlyWhenRegistered) {
  parsedWrite with({"--always-ask"}, true);
  ASSERT_TRUE(with.ok);
  EXPECT_TRUE(with.writer.fenced());
  parsedWrite unset({}, true);
  EXPECT_FALSE(unset.writer.fenced());
  parsedWrite without({"--always-ask"}, false);
  EXPECT_FALSE(without.ok);
  EXPECT_FALSE(without.writer.fence);
}

class MaterialTest : public ::testing::Test {
 protected:
  TempDir dir;
  Captured cap;
  output out{&cap.app};

  step<writeMaterial> read(std::vector<std::string> args, bool passwordTOTP, std::string type,
                           std::string input = "value") {
    parsedWrite p(std::move(args));
    EXPECT_TRUE(p.ok);
    cap.app.Stdin = std::make_shared<util::StringReader>(std::move(input));
    return p.material.read(cap.app, out, passwordTOTP, type);
  }
};

TEST_F(MaterialTest, TOTPFileBelongsToPasswordTOTPFieldsOnly) {
  const std::string msg = "error: password+totp requires --totp-file; other Method types do not accept it\nreason: usage\n";
  WriteFile(dir / "seed", "JBSWY3DPEHPK3PXP");
  EXPECT_EQ(read({"--totp-file", dir / "seed"}, false, "api-key").error(), 2);
  EXPECT_EQ(cap.err->data, msg);
  cap.err->data.clear();
  EXPECT_EQ(read({}, true, "password").error(), 2);
  EXPECT_EQ(cap.err->data, msg);

  auto m = read({"--totp-file", dir / "seed"}, true, "password");
  ASSERT_TRUE(m);
  EXPECT_EQ(S(m->totp), "JBSWY3DPEHPK3PXP");
  EXPECT_EQ(S(m->input.value), "value");
  m->clear();
  EXPECT_TRUE(std::all_of(m->totp.begin(), m->totp.end(), [](auto b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(m->input.value.begin(), m->input.value.end(), [](auto b) { return b == 0; }));
}

TEST_F(MaterialTest, AnUnfitTOTPFileGetsOneMessageWhateverTheCause) {
  WriteFile(dir / "target", "JBSWY3DPEHPK3PXP");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  std::filesystem::create_directory(dir / "dir");
  WriteFile(dir / "empty", "");
  WriteFile(dir / "long", std::string(65537, 'J'));
  WriteFile(dir / "shared", "JBSWY3DPEHPK3PXP", 0644);
  for (std::string name : {"link", "dir", "empty", "long", "shared", "missing"}) {
    cap.err->data.clear();
    EXPECT_EQ(read({"--totp-file", dir / name}, true, "password").error(), 2) << name;
    EXPECT_EQ(cap.err->data,
              "error: --totp-file requires a private regular file containing 1–65536 UTF-8 bytes\nreason: usage\n")
        << name;
  }
}

TEST_F(MaterialTest, InputRefusalsAreUsageButAnUnreadableStdinIsNot) {
  EXPECT_EQ(read({"--length", "12"}, false, "password").error(), 2);
  EXPECT_EQ(cap.err->data, "error: --length and --charset require --generate\nreason: usage\n");

  struct FailingReader final : util::Reader {
    util::Result<std::size_t> Read(std::span<char>) override { return util::Fail(std::string("read: EIO")); }
  };
  parsedWrite p({});
  Captured failing;
  failing.app.Stdin = std::make_shared<FailingReader>();
  EXPECT_EQ(p.material.read(failing.app, output{&failing.app, true}, false, "password").error(), 1);
  EXPECT_EQ(failing.err->data,
            "{\"error\":\"error\",\"message\":\"cannot read stdin\",\"reason\":\"unexpected\"}\n");
}

TEST_F(MaterialTest, GenerationOptionsKnowWhichFlagsAppeared) {
  parsedWrite p({"--passphrase-file=", "--charset", "", "--generate=false"});
  generationOptions o = options(p.material.generation, p.fs);
  EXPECT_FALSE(o.generate);
  EXPECT_EQ(o.length, 32);
  EXPECT_TRUE(o.shapeGiven);
  EXPECT_TRUE(o.anyGiven);
  EXPECT_TRUE(o.passphraseFileGiven);
  parsedWrite q({"--generate"});
  o = options(q.material.generation, q.fs);
  EXPECT_TRUE(o.generate);
  EXPECT_FALSE(o.shapeGiven);
  EXPECT_TRUE(o.anyGiven);
  EXPECT_FALSE(o.passphraseFileGiven);
}

TEST(PrintWriteIDs, TextLinesInTheFixedOrder) {
  Captured cap;
  writeIDs ids{{"config_file_secret_id", "sec_c"}, {"auth_method_id", "am_b"}, {"identity_id", "idn_a"}, {"zzz", "x"}};
  EXPECT_EQ(printWriteIDs(output{&cap.app}, ids, std::nullopt), 0);
  EXPECT_EQ(cap.out->data, "identity_id\tidn_a\nauth_method_id\tam_b\nconfig_file_secret_id\tsec_c\n");

  Captured grant;
  EXPECT_EQ(printWriteIDs(output{&grant.app}, {{"grant_id", "grant_g"}, {"target_id", "tgt_t"}}, std::nullopt), 0);
  EXPECT_EQ(grant.out->data, "target_id\ttgt_t\ngrant_id\tgrant_g\n");
}

TEST(PrintWriteIDs, GeneratedKeyAndJSON) {
  Captured text;
  writeIDs ids{{"ssh_key_secret_id", "sec_k"}, {"passphrase_secret_id", "sec_p"}};
  EXPECT_EQ(printWriteIDs(output{&text.app}, ids, generatedPublic{"ssh-ed25519 AAAA", ""}), 0);
  EXPECT_EQ(text.out->data, "ssh_key_secret_id\tsec_k\npassphrase_secret_id\tsec_p\npublic_key\tssh-ed25519 AAAA\n");

  Captured json;
  ids["zzz"] = "kept";
  EXPECT_EQ(printWriteIDs(output{&json.app, true}, ids, generatedPublic{"ssh-ed25519 AAAA", "SHA256:x"}), 0);
  auto got = nlohmann::json::parse(json.out->data);
  EXPECT_EQ(got, nlohmann::json({{"ssh_key_secret_id", "sec_k"},
                                 {"passphrase_secret_id", "sec_p"},
                                 {"public_key", "ssh-ed25519 AAAA"},
                                 {"fingerprint", "SHA256:x"},
                                 {"zzz", "kept"}}));

  Captured failing;
  failing.app.Stdout = std::make_shared<brev::cli::testing::FailingWriter>();
  EXPECT_EQ(printWriteIDs(output{&failing.app, true}, ids, std::nullopt), 1);
}
