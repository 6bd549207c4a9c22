#include "selfupdate/skillfile.h"

#include <sys/stat.h>

#include "platform/checkedopen.h"
#include "platform/fileinfo.h"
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
  // A skill file is only compared and rewritten whole: it may be anyone's, but never a link, a FIFO or a
  // flood.
  const platform::Expect skill{.maxBytes = kMaxSkillFile, .mine = false, .fix = "brev refreshes only a regular file"};
  auto file = platform::OpenChecked(path, skill);
  if (!file) {
    if (util::IsNotExist(file.error())) return false;
    return util::Fail(file.error());
  }
  auto old = platform::ReadOpened(*file, path, kMaxSkillFile, skill.fix);
  if (!old) return util::Fail(old.error());
  if (!IsSkillFile(*old) || !IsSkillFile(text)) return false;
  if (std::string_view(*old) == text) return false;
  mode_t mode = 0644;
  if (auto info = platform::LookAtOpen(file->fd)) mode = info->mode;
  if (auto st = detail::writeAtomic(path, text, mode); !st) return util::Fail(st.error());
  return true;
}

}  // namespace brev::selfupdate
