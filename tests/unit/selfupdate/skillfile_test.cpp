/*
 * Checks where the skill files live, which texts count as this program's skill, and when
 * RefreshSkill may rewrite one. The refresh tests plant something at a path inside a fresh
 * temporary directory, call RefreshSkill, then inspect what stands there. Its result has three
 * outcomes: true after a rewrite, false when the path was left as it was, and an error when what
 * stands there cannot be read as a plain file of allowed size.
 */
#include "selfupdate/skillfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace brev::selfupdate {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/brev-skill-XXXXXX";
    // mkdtemp fills in the Xs in place, so the template must be a writable array.
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

void putFile(const fs::path& p, std::string_view text, mode_t mode) {
  fs::create_directories(p.parent_path());
  // The unnamed stream closes at the end of this statement, so the text is on file before chmod
  // sets the exact mode, whatever the umask.
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), mode);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type but keeps setuid, setgid and sticky, so a stray special bit would
  // fail a comparison too.
  return st.st_mode & 07777;
}

constexpr std::string_view kNew = "---\nname: brevane\ndescription: new\n---\nbody\n";

TEST(SkillFile, PathsLieUnderTheToolsOwnDirectories) {
  EXPECT_EQ(SkillPath("/home/a"), "/home/a/.claude/skills/brevane/SKILL.md");
  EXPECT_EQ(CodexSkillPath("/home/a"), "/home/a/.codex/skills/brevane/SKILL.md");
}

// The name line must be ended: "name: brevane" at the end of the text is refused, while an unended
// description after it is fine. One \r before the \n is accepted, two are not.
TEST(SkillFile, RecognisesOnlyThisProgramsFrontMatter) {
  struct Case {
    std::string_view text;
    bool want;
  } cases[] = {
      {"---\nname: brevane\n", true},
      {"---\r\nname: brevane\r\ndescription: x\r\n", true},
      {"---\nname: brevane\ndescription: x", true},
      {"---\nname: other\n", false},
      {" ---\nname: brevane\n", false},
      {"\n---\nname: brevane\n", false},
      {"---\nname: brevane", false},
      {"---\nname: brevanex\n", false},
      {"---\r\r\nname: brevane\n", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSkillFile(c.text), c.want) << c.text;
}

TEST(SkillFile, RefreshKeepsThePermissionBits) {
  TempDir d;
  fs::path p = d.path / "SKILL.md";
  putFile(p, "---\nname: brevane\nold\n", 0600);
  auto r = RefreshSkill(p, kNew);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(slurp(p), kNew);
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 1) << "no temporary left";
}

TEST(SkillFile, RefreshRewritesAFileThatDiffersOnlyInLineEnds) {
  TempDir d;
  fs::path p = d.path / "SKILL.md";
  std::string crlf;
  // All five line ends of kNew become \r\n, so the file is five bytes longer yet still recognised
  // as a skill.
  for (char c : kNew) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  putFile(p, crlf, 0644);
  auto r = RefreshSkill(p, kNew);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_EQ(slurp(p), kNew);
  EXPECT_EQ(modeOf(p), 0644u);
}

TEST(SkillFile, RefreshLeavesOtherFilesAlone) {
  TempDir d;
  struct Case {
    std::string_view old;
    std::string_view text;
  } cases[] = {
      {"---\nname: someone-else\n", kNew},               // the user put another skill there
      {kNew, kNew},                                      // already current
      {"---\nname: brevane\nold\n", "not a skill\n"},  // the new text is not this program's skill
  };
  for (const Case& c : cases) {
    fs::path p = d.path / "SKILL.md";
    putFile(p, c.old, 0640);
    struct stat before {};
    ::stat(p.c_str(), &before);
    auto r = RefreshSkill(p, c.text);
    // Declining to write counts as success with false, not as an error.
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
    EXPECT_EQ(slurp(p), c.old);
    EXPECT_EQ(modeOf(p), 0640u);
  }
}

TEST(SkillFile, RefreshNeverCreatesAMissingFile) {
  TempDir d;
  fs::path p = d.path / ".claude/skills/brevane/SKILL.md";
  auto r = RefreshSkill(p, kNew);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  // Checking the topmost parent shows that not even the directories were made.
  EXPECT_FALSE(fs::exists(d.path / ".claude"));
}

TEST(SkillFile, RefreshReportsAnUnreadableFile) {
  TempDir d;
  fs::path p = d.path / "SKILL.md";
  fs::create_directories(p);  // a directory where the file should be
  auto r = RefreshSkill(p, kNew);
  EXPECT_FALSE(r.has_value());
}

// A FIFO, a link or a flood at a skill file's path is refused at once, and nothing is written in its place.
TEST(SkillFile, RefreshRefusesWhatIsNoPlainFileWithoutWaiting) {
  TempDir d;
  ::alarm(60);  // a FIFO or /dev/zero read would hang here
  fs::path p = d.path / "SKILL.md";
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here; SIGALRM
  // would then end the process.
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  EXPECT_FALSE(RefreshSkill(p, kNew).has_value());
  EXPECT_TRUE(fs::is_fifo(p));
  fs::remove(p);
  fs::create_symlink("/dev/zero", p);
  EXPECT_FALSE(RefreshSkill(p, kNew).has_value());
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(p)));
  fs::remove(p);
  putFile(p, "---\nname: brevane\n", 0644);
  // Growing the file keeps its valid front matter, so only the size, one byte over the limit, can
  // cause the refusal.
  ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(kMaxSkillFile) + 1), 0);
  EXPECT_FALSE(RefreshSkill(p, kNew).has_value());
  EXPECT_EQ(fs::file_size(p), kMaxSkillFile + 1);
  ::alarm(0);
}

}  // namespace
}  // namespace brev::selfupdate
