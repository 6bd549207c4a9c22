#include "api/retrievalrecords.h"
#include "cli/read/deliver.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "../../common/tempdir.h"
#include "keymaterial/keymaterial.h"
#include "../testapp.h"
#include "util/json.h"

using namespace brev;
using namespace brev::cli;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

const util::Time kNow = *util::ParseRFC3339("2026-03-01T10:00:00.4Z");

api::Retrieval Retrieval(std::string target, std::string identity, std::string type) {
  api::Retrieval r;
  r.Target.Name = std::move(target);
  r.Identity.Name = std::move(identity);
  r.AuthMethod.Type = std::move(type);
  return r;
}

openedSecret Field(std::string value) {
  openedSecret s;
  s.json = util::JSONQuote(value);
  s.value = std::move(value);
  return s;
}

// A captured App on a config dir of its own, with the clock fixed and reaper starts recorded.
struct HandOver {
  testutil::TempDir t;
  cli::testing::Captured c;
  std::vector<std::string> reapers;
  deliveryOpts opts;
  std::vector<std::string> recorded;

  HandOver() {
    c.app.Now = [] { return kNow; };
    c.app.StartReaper = [this](const std::string& dir, const std::string&) -> util::Status {
      reapers.push_back(dir);
      return {};
    };
    opts.configDir = t / "config";
    opts.recorder = [this](const std::vector<deliveredMethod>& logins) {
      for (const auto& m : logins) recorded.push_back(m.credential() + "/" + m.login());
    };
  }
  std::string deliveries() const { return t / "config/deliveries"; }
  int deliver(const api::Retrieval& r, const openedTable& opened, bool json = false) {
    return deliverRetrieval(c.app, output{&c.app, json}, r, opened, "asked", opts);
  }
};

}  // namespace

TEST(DeliveryExpiry, RoundsUpToTheNextWholeSecondInUTC) {
  struct Case {
    const char* now;
    util::Duration ttl;
    const char* want;
  } cases[] = {
      {"2026-03-01T10:00:00.4Z", seconds(90), "2026-03-01T10:01:31Z"},
      {"2026-03-01T10:00:00Z", seconds(90), "2026-03-01T10:01:30Z"},
      {"2026-03-01T11:00:00.000000001+01:00", minutes(15), "2026-03-01T10:15:01Z"},
  };
  for (const Case& c : cases) {
    util::Time got = deliveryExpiry(*util::ParseRFC3339(c.now), c.ttl);
    EXPECT_EQ(*util::FormatRFC3339Nano(got), c.want) << c.now;
  }
}

TEST(DeliverRetrieval, StdoutFieldsPrintAsLinesAndWriteNoFile) {
  HandOver h;
  h.opts.ttl = hours(1);
  h.opts.ttlGiven = true;
  openedTable opened;
  opened["totp"] = Field("123456");
  opened["password"] = Field("hunter2");
  ASSERT_EQ(h.deliver(Retrieval("github", "main", "password+totp"), opened), 0);
  EXPECT_EQ(h.c.out->data, "password\thunter2\ntotp\t123456\n");
  EXPECT_EQ(h.c.err->data,
            "warning: --ttl applies to files only, and every field here prints to stdout, so nothing expires; add --out "
            "to deliver to a file\n");
  EXPECT_FALSE(testutil::Exists(h.deliveries()));
  EXPECT_TRUE(h.reapers.empty());
  EXPECT_EQ(h.recorded, std::vector<std::string>{"github/main"});
}

TEST(DeliverRetrieval, KeyFieldGoesToAPrivateFileThatExpires) {
  HandOver h;
  openedTable opened;
  opened["ssh-key"] = Field("-----BEGIN OPENSSH PRIVATE KEY-----\n");
  ASSERT_EQ(h.deliver(Retrieval("github", "main", "ssh-key"), opened), 0);
  std::string file = h.deliveries() + "/github-main-ssh-key";
  EXPECT_EQ(h.c.out->data, file + "\n");
  EXPECT_EQ(h.c.err->data,
            "note: ssh-key delivered to file; expires_at 2026-03-01T10:15:01Z \u2014 deleted then (brev clean removes it "
            "sooner)\n");
  EXPECT_EQ(testutil::ReadFile(file), "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  EXPECT_EQ(testutil::ModeOf(file), 0600);
  auto rec = delivery::ReadRecord(file + ".meta.json");
  ASSERT_TRUE(rec);
  EXPECT_EQ(*util::FormatRFC3339(*rec->ExpiresAt), "2026-03-01T10:15:01Z");
  EXPECT_EQ(h.reapers, std::vector<std::string>{h.deliveries()});
}

TEST(DeliverRetrieval, FileFieldIsReadOnlyAndNamedFileInOutput) {
  HandOver h;
  h.opts.ttl = util::Duration::zero();
  openedTable opened;
  opened["config-file"] = Field("a=1\n");
  ASSERT_EQ(h.deliver(Retrieval("aws", "", "config-file"), opened, true), 0);
  std::string file = h.deliveries() + "/aws-default-config-file";
  EXPECT_EQ(testutil::ModeOf(file), 0400);
  EXPECT_EQ(h.c.out->data, "{\"fields\":{\"file\":{\"expires_at\":null,\"path\":" + util::JSONQuote(file) + "}}}\n");
  EXPECT_TRUE(h.c.err->data.empty()) << "notes are for the text output";
  EXPECT_FALSE(delivery::ReadRecord(file + ".meta.json")->ExpiresAt);
  EXPECT_TRUE(h.reapers.empty()) << "nothing expires, so no reaper";

  HandOver text;
  text.opts.ttl = util::Duration::zero();
  ASSERT_EQ(text.deliver(Retrieval("aws", "", "config-file"), opened), 0);
  EXPECT_EQ(text.c.err->data, "note: config-file delivered to file; no auto-delete (--ttl 0) \u2014 remove with brev clean\n");
}

TEST(DeliverRetrieval, PgpKeyCarriesItsFingerprint) {
  auto key = keymaterial::GeneratePGP({}, kNow);
  ASSERT_TRUE(key) << key.error().Message();
  HandOver h;
  openedTable opened;
  opened["pgp-key"] = Field(std::string(util::AsText(key->Private)));
  ASSERT_EQ(h.deliver(Retrieval("signing", "release", "pgp-key"), opened, true), 0);
  std::string file = h.deliveries() + "/signing-release-pgp-key";
  auto j = nlohmann::json::parse(h.c.out->data);
  EXPECT_EQ(j, nlohmann::json::parse(R"({"fields":{"pgp-key":{"expires_at":"2026-03-01T10:15:01Z","fingerprint":")" +
                                     key->Fingerprint + R"(","path":")" + file + R"("}}})"));

  HandOver text;
  ASSERT_EQ(text.deliver(Retrieval("signing", "release", "pgp-key"), opened), 0);
  EXPECT_EQ(text.c.err->data, "note: pgp-key primary fingerprint " + key->Fingerprint +
                                  "\nnote: pgp-key delivered to file; expires_at 2026-03-01T10:15:01Z \u2014 deleted "
                                  "then (brev clean removes it sooner)\n");

  HandOver locked;
  auto protectedKey = keymaterial::GeneratePGP(util::AsBytes("pass"), kNow);
  openedTable lockedTable;
  lockedTable["pgp-key"] = Field(std::string(util::AsText(protectedKey->Private)));
  EXPECT_EQ(locked.deliver(Retrieval("signing", "release", "pgp-key"), lockedTable), 1);
  EXPECT_NE(locked.c.err->data.find("error: the pgp-key field cannot be opened here: the person you work for re-saves "
                                    "it without a passphrase\nhint: Do not retry; tell the person you work for\n"
                                    "reason: integrity\n"),
            std::string::npos)
      << locked.c.err->data;
  EXPECT_FALSE(testutil::Exists(locked.deliveries()));
}

TEST(DeliverRetrieval, RefusalsWriteNothing) {
  openedTable two;
  two["password"] = Field("p");
  two["ssh-key"] = Field("k");
  openedTable file;
  file["config-file"] = Field("c");
  struct Case {
    std::string what;
    std::function<void(deliveryOpts&, const std::string&)> set;
    const openedTable* opened;
    int code;
    std::string message;
  } cases[] = {
      {"--out with two fields", [](deliveryOpts& o, const std::string& t) { o.outPath = t + "/out"; }, &two, 2,
       "get: --out writes exactly one field, but this login holds password+ssh-key; name one with --field, or use "
       "--stdout"},
      {"--stdout with a file field", [](deliveryOpts& o, const std::string&) { o.toStdout = true; }, &file, 2,
       "get: --stdout is refused for a file field: its content never goes on stdout; drop --stdout (the path of the "
       "file is printed) or use --out <path>"},
  };
  for (const Case& c : cases) {
    HandOver h;
    c.set(h.opts, h.t.path);
    EXPECT_EQ(h.deliver(Retrieval("x", "y", "z"), *c.opened), c.code) << c.what;
    EXPECT_EQ(h.c.err->data.rfind("error: " + c.message + "\n", 0), 0u) << h.c.err->data;
    EXPECT_TRUE(h.c.out->data.empty());
    EXPECT_FALSE(testutil::Exists(h.deliveries())) << c.what;
    EXPECT_TRUE(h.recorded.empty());
  }
}

TEST(DeliverRetrieval, OutFileIsTrackedAndNeverReplacesOne) {
  HandOver h;
  openedTable opened;
  opened["ssh-key"] = Field("k");
  h.opts.outPath = h.t / "id_ed25519";
  ASSERT_EQ(h.deliver(Retrieval("github", "main", "ssh-key"), opened), 0);
  EXPECT_EQ(h.c.out->data, h.opts.outPath + "\n");
  EXPECT_EQ(testutil::ModeOf(h.opts.outPath), 0600);
  EXPECT_EQ(delivery::ReadRecord(h.deliveries() + "/out-id_ed25519.meta.json")->Path, h.opts.outPath);

  HandOver again;
  testutil::WriteFile(again.t / "mine", "mine");
  again.opts.outPath = again.t / "mine";
  EXPECT_EQ(again.deliver(Retrieval("github", "main", "ssh-key"), opened), 1);
  EXPECT_EQ(testutil::ReadFile(again.t / "mine"), "mine");
  EXPECT_EQ(again.c.err->data.rfind("error: get: writing the ssh-key file: open " + (again.t / "mine") +
                                        ": file exists\nreason: unexpected\n",
                                    0),
            0u)
      << again.c.err->data;
}

TEST(DeliverGroups, TextJSONAndAllOrNothing) {
  api::Retrieval gh = Retrieval("github", "main", "ssh-key");
  api::Retrieval db = Retrieval("db", "admin", "password");
  openedTable key;
  key["ssh-key"] = Field("k");
  openedTable pw;
  pw["password"] = Field("p w");
  std::vector<handedGroup> groups = {{&gh, &key, "github"}, {&db, &pw, "db"}};

  HandOver text;
  ASSERT_EQ(deliverGroups(text.c.app, output{&text.c.app}, groups, text.opts), 0);
  std::string file = text.deliveries() + "/github-main-ssh-key";
  EXPECT_EQ(text.c.out->data, "github\tmain\tssh-key\nssh-key\t" + file + "\n\ndb\tadmin\tpassword\npassword\tp w\n");
  EXPECT_EQ(text.recorded, (std::vector<std::string>{"github/main", "db/admin"}));

  HandOver json;
  ASSERT_EQ(deliverGroups(json.c.app, output{&json.c.app, true}, groups, json.opts), 0);
  EXPECT_EQ(json.c.out->data,
            "{\"credentials\":[{\"credential\":\"github\",\"fields\":{\"ssh-key\":{\"expires_at\":\"2026-03-01T10:15:01Z\","
            "\"path\":" + util::JSONQuote(json.deliveries() + "/github-main-ssh-key") +
                "}},\"login\":\"main\"},{\"credential\":\"db\",\"fields\":{\"password\":\"p w\"},\"login\":\"admin\"}]}\n");

  // The second Credential's file cannot be written: the first one's file is taken back.
  HandOver failing;
  api::Retrieval cfg = Retrieval("aws", "ci", "config-file");
  openedTable conf;
  conf["config-file"] = Field("c");
  ::mkdir((failing.t / "config").c_str(), 0700);
  ::mkdir(failing.deliveries().c_str(), 0700);
  ::mkdir((failing.deliveries() + "/aws-ci-config-file").c_str(), 0700);  // every name taken
  for (int i = 1; i < 100; ++i) {
    ::mkdir((failing.deliveries() + "/aws-ci-config-file-" + std::to_string(i + 1)).c_str(), 0700);
  }
  std::vector<handedGroup> bad = {{&gh, &key, "github"}, {&cfg, &conf, "aws"}};
  EXPECT_EQ(deliverGroups(failing.c.app, output{&failing.c.app}, bad, failing.opts), 1);
  EXPECT_TRUE(failing.c.out->data.empty());
  EXPECT_FALSE(testutil::Exists(failing.deliveries() + "/github-main-ssh-key"));
  EXPECT_FALSE(testutil::Exists(failing.deliveries() + "/github-main-ssh-key.meta.json"));
  EXPECT_NE(failing.c.err->data.find("error: aws \u00b7 ci \u00b7 config-file: get: writing the file: no free file "
                                     "name for \"aws-ci-config-file\" after 100 tries\n"),
            std::string::npos)
      << failing.c.err->data;
  EXPECT_TRUE(failing.recorded.empty());
}

TEST(DeliverRetrieval, LiveReaperMeansNoStartAndNoWarning) {
  HandOver h;
  ::mkdir((h.t / "config").c_str(), 0700);
  ::mkdir(h.deliveries().c_str(), 0700);
  testutil::WriteFile(h.deliveries() + "/reaper-v2.lock", "0123456789abcdef\n");
  struct timespec ts[2] = {{kNow.sec - 10, 0}, {kNow.sec - 10, 0}};
  ::utimensat(AT_FDCWD, (h.deliveries() + "/reaper-v2.lock").c_str(), ts, 0);
  openedTable opened;
  opened["ssh-key"] = Field("k");
  ASSERT_EQ(h.deliver(Retrieval("a", "b", "ssh-key"), opened), 0);
  EXPECT_TRUE(h.reapers.empty());
  EXPECT_EQ(h.c.err->data.find("warning"), std::string::npos);

  HandOver broken;
  broken.c.app.StartReaper = [](const std::string&, const std::string&) -> util::Status {
    return util::Fail(std::string("fork: out of memory"));
  };
  ASSERT_EQ(broken.deliver(Retrieval("a", "b", "ssh-key"), opened), 0);
  EXPECT_NE(broken.c.err->data.find("warning: could not start the delivery reaper: fork: out of memory \u2014 any later "
                                    "brev run (or brev clean) still removes it\n"),
            std::string::npos);
}
