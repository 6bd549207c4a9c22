#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../common/tempdir.h"
#include "fixture.h"
#include "tokenstore/store.h"

using namespace brev;
using namespace brev::testutil;
using namespace brev::tokenstore;

namespace {

using TokenRecords = brev::tokenstore::testing::StoreFixture;

std::vector<std::string> texts(const std::vector<util::SecretString>& tokens) {
  return std::vector<std::string>(tokens.begin(), tokens.end());
}

// The names of the config dir's records.
std::vector<std::string> records(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".run-tokens.")) names.push_back(name);
  }
  return names;
}

}  // namespace

// Each rung, and each way a token is stored: every token saved while the record is open is told once, in
// order, however soon the next replaced it.
TEST_F(TokenRecords, TellTheTokenStoredAtTheStartThenEveryTokenSavedInOrder) {
  for (Store* s : {&store, &fileOnly}) {
    ASSERT_TRUE(s->Save("tok-start", 1));
    auto record = s->RecordTokens();
    ASSERT_TRUE(record.has_value()) << record.error().Message();
    EXPECT_EQ(texts(record->Fresh()), std::vector<std::string>{"tok-start"});
    EXPECT_EQ(texts(record->Fresh()), std::vector<std::string>{});
    ASSERT_TRUE(s->SaveIfNewer("tok-start", "tok-2", 2));
    ASSERT_TRUE(s->SaveIfCurrent("tok-2", "tok-3"));
    ASSERT_TRUE(s->Save("tok-4", 4));
    EXPECT_EQ(texts(record->Fresh()), (std::vector<std::string>{"tok-2", "tok-3", "tok-4"}));
    // The record is a private file of the config dir while it is open, and gone once it is closed.
    auto names = records(dir);
    ASSERT_EQ(names.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/" + names[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    record->Close();
    EXPECT_TRUE(records(dir).empty());
    ASSERT_TRUE(s->Save("tok-5", 5));
    EXPECT_EQ(texts(record->Fresh()), std::vector<std::string>{});
  }
}

TEST_F(TokenRecords, TwoOpenRecordsAreEachToldAndARefusedSaveTellsNothing) {
  ASSERT_TRUE(fileOnly.Save("tok-1", 1));
  auto a = fileOnly.RecordTokens();
  auto b = fileOnly.RecordTokens();
  ASSERT_TRUE(a && b);
  (void)a->Fresh();
  (void)b->Fresh();
  EXPECT_FALSE(fileOnly.SaveIfNewer("tok-1", "tok-old", 1));  // not newer: never stored
  ASSERT_TRUE(fileOnly.SaveIfNewer("tok-1", "tok-2", 2));
  EXPECT_EQ(texts(a->Fresh()), std::vector<std::string>{"tok-2"});
  EXPECT_EQ(texts(b->Fresh()), std::vector<std::string>{"tok-2"});
}

// A record nobody holds (its process was killed) goes with the next save or record. Whatever else stands
// under a record's name (a file others may read, a link to a file, a FIFO, a directory) is neither written
// through, waited on nor removed.
TEST_F(TokenRecords, ARecordLeftByAProcessThatIsGoneIsRemovedAndNothingElseIsTouched) {
  TempDir outside;
  const std::string target = outside / "target";
  WriteFile(target, "");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_TRUE(fileOnly.Save("tok-1", 1));
  auto plant = [&] {
    WriteFile(dir + "/.run-tokens.left", "tok-0\n");
    ASSERT_EQ(::chmod((dir + "/.run-tokens.left").c_str(), 0600), 0);
  };
  plant();
  WriteFile(dir + "/.run-tokens.readable", "");
  ASSERT_EQ(::chmod((dir + "/.run-tokens.readable").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(target.c_str(), (dir + "/.run-tokens.link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/.run-tokens.fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir + "/.run-tokens.dir").c_str(), 0700), 0);
  ASSERT_TRUE(fileOnly.Save("tok-2", 2));
  EXPECT_FALSE(Exists(dir + "/.run-tokens.left"));
  EXPECT_EQ(ReadFile(dir + "/.run-tokens.readable"), "");
  EXPECT_EQ(ReadFile(target), "");
  EXPECT_EQ(records(dir).size(), 4u);  // all but the one left behind
  plant();
  auto record = fileOnly.RecordTokens();
  ASSERT_TRUE(record.has_value());
  EXPECT_FALSE(Exists(dir + "/.run-tokens.left"));
  EXPECT_EQ(records(dir).size(), 5u);  // its own besides
  ASSERT_TRUE(fileOnly.Save("tok-3", 3));
  EXPECT_EQ(texts(record->Fresh()), (std::vector<std::string>{"tok-2", "tok-3"}));
  EXPECT_EQ(ReadFile(target), "");
}
