#include "selfupdate/skillfile.h"

#include <sys/stat.h>

#include "selfupdate/internal.h"
#include "util/syserr.h"

namespace brev::selfupdate {

std::string SkillPath(std::string_view home) { return std::string(home) + "/.claude/skills/brevane/SKILL.md"; }
std::string CodexSkillPath(std::string_view home) { return std::string(home) + "/.codex/skills/brevane/SKILL.md"; }

bool IsSkillFile(std::string_view text) {
  static constexpr std::string_view head = "---\nname: brevane\n";
  std::string normal;
  // Only the head matters: normalise enough of the text to hold it.
  for (std::size_t i = 0; i < text.size() && normal.size() < head.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normal.push_back(text[i]);
  }
  return normal.starts_with(head);
}

util::Result<bool> RefreshSkill(const std::string& path, std::string_view text) {
  auto old = detail::readWhole(path);
  if (!old) {
    if (util::IsNotExist(old.error())) return false;
    return util::Fail(old.error());
  }
  if (!IsSkillFile(*old) || !IsSkillFile(text)) return false;
  if (*old == text) return false;
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (auto st = detail::writeAtomic(path, text, mode); !st) return util::Fail(st.error());
  return true;
}

}  // namespace brev::selfupdate
