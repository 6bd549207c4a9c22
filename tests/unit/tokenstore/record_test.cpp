#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/tempdir.h"
#include "e2ee/primitives.h"
#include "fixture.h"
#include "tokenstore/internal.h"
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

// The path of the config dir's one record.
std::string onlyRecord(const std::string& dir) {
  auto names = records(dir);
  EXPECT_EQ(names.size(), 1u);
  return names.empty() ? std::string() : dir + "/" + names[0];
}

void append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

// Writes over the start of a file, as a process that garbles a record would.
void overwrite(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ::close(fd);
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

// The record holds no token in clear, on either rung, however each was stored: a process that reads the file
// learns nothing, while the record's own reader opens every one, in order.
TEST_F(TokenRecords, NoTokenIsInTheFileInClearYetTheReaderGetsEveryOneInOrder) {
  for (Store* s : {&store, &fileOnly}) {
    ASSERT_TRUE(s->Save("bt_sealed_at_start_0", 1));
    auto record = s->RecordTokens();
    ASSERT_TRUE(record.has_value()) << record.error().Message();
    const std::vector<std::string> saved = {"bt_sealed_second_1", "bt_sealed_third_22", "bt_sealed_fourth_333"};
    ASSERT_TRUE(s->SaveIfNewer("bt_sealed_at_start_0", saved[0], 2));
    ASSERT_TRUE(s->SaveIfCurrent(saved[0], saved[1]));
    auto mode = s->Save(saved[2], 4);
    ASSERT_TRUE(mode.has_value());
    EXPECT_EQ(*mode, s == &store ? ModeKeychain : ModeFile);
    const std::string raw = ReadFile(onlyRecord(dir));
    EXPECT_FALSE(raw.empty());
    for (const std::string& token : saved) {
      EXPECT_EQ(raw.find(token), std::string::npos) << token << " is in the record in clear";
      EXPECT_EQ(raw.find("sealed"), std::string::npos);
    }
    std::vector<std::string> expect = {"bt_sealed_at_start_0"};
    expect.insert(expect.end(), saved.begin(), saved.end());
    EXPECT_EQ(texts(record->Fresh()), expect);
    record->Close();
  }
}

// A record whose first line is not a key of ours is never written to, and the save goes on as if it were
// not there: the token is stored, and the file gains nothing.
TEST_F(TokenRecords, ARecordWithAGarbledHeaderIsPassedOverAndTheSaveStillStores) {
  const std::string zeroKey = "brev-run-tokens-v1 " + std::string(43, 'A') + "=\n";  // a low-order key
  const std::string shortKey = "brev-run-tokens-v1 " + std::string(40, 'A') + "====\n";
  const std::string notBase64 = "brev-run-tokens-v1 " + std::string(44, '!') + "\n";
  for (const std::string& garbage : {std::string(64, 'x'), zeroKey, shortKey, notBase64, std::string("\n\n")}) {
    SCOPED_TRACE(::testing::PrintToString(garbage));
    for (Store* s : {&store, &fileOnly}) {
      ASSERT_TRUE(s->Save("bt_garbled_start", 1));
      auto record = s->RecordTokens();
      ASSERT_TRUE(record.has_value());
      EXPECT_EQ(texts(record->Fresh()), std::vector<std::string>{"bt_garbled_start"});
      const std::string path = onlyRecord(dir);
      overwrite(path, garbage);
      const std::string before = ReadFile(path);
      auto mode = s->Save("bt_garbled_successor", 2);
      ASSERT_TRUE(mode.has_value()) << mode.error().Message();
      auto loaded = s->Load();
      ASSERT_TRUE(loaded.has_value());
      EXPECT_EQ(loaded->Token, "bt_garbled_successor");
      EXPECT_EQ(ReadFile(path), before);
      EXPECT_EQ(texts(record->Fresh()), std::vector<std::string>{});
      record->Close();
    }
  }
}

// Lines that do not open under the record's key (garbage, too short, too long, sealed to another key, an
// entry cut short by a crash) are passed over; the tokens saved around them are still told, in order.
TEST_F(TokenRecords, EntriesThatDoNotOpenArePassedOverAndTheRestAreTold) {
  ASSERT_TRUE(fileOnly.Save("bt_corrupt_start", 1));
  auto record = fileOnly.RecordTokens();
  ASSERT_TRUE(record.has_value());
  (void)record->Fresh();
  const std::string path = onlyRecord(dir);
  ASSERT_TRUE(fileOnly.Save("bt_corrupt_before", 2));
  auto other = e2ee::X25519Generate();
  ASSERT_TRUE(other.has_value());
  auto foreign = detail::sealRecordEntry(other->publicKey, "bt_corrupt_foreign");
  auto ours = detail::recordHeaderKey(ReadFile(path).substr(0, 64));
  ASSERT_TRUE(foreign && ours);
  auto torn = detail::sealRecordEntry(*ours, "bt_corrupt_torn");
  ASSERT_TRUE(torn.has_value());
  append(path, "not base64 at all!\n" + std::string("AAAA\n") + std::string(200000, 'A') + "\n" + *foreign);
  // A bit flipped in an entry that was sealed to this record.
  auto flipped = detail::sealRecordEntry(*ours, "bt_corrupt_flipped");
  ASSERT_TRUE(flipped.has_value());
  (*flipped)[10] = (*flipped)[10] == 'A' ? 'B' : 'A';
  append(path, *flipped + torn->substr(0, torn->size() / 2));
  ASSERT_TRUE(fileOnly.Save("bt_corrupt_after", 3));
  EXPECT_EQ(texts(record->Fresh()), (std::vector<std::string>{"bt_corrupt_before", "bt_corrupt_after"}));
}
