// The skill files of the agent tools: where Claude Code and Codex read this program's skill, how a file
// is recognised as this program's, and its refresh after an update. A file that is missing is never
// created here, and a file that holds something else is never touched.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace brev::selfupdate {

// "<home>/.claude/skills/brevane/SKILL.md": the skill file of Claude Code.
std::string SkillPath(std::string_view home);
// "<home>/.codex/skills/brevane/SKILL.md": the skill file of Codex.
std::string CodexSkillPath(std::string_view home);

// Whether text is a skill file of this program: with CR LF read as LF, it begins with the opening line of
// the front matter and the name line ("---\nname: brevane\n").
bool IsSkillFile(std::string_view text);

// The most a skill file may hold; a larger one is not this program's.
inline constexpr std::size_t kMaxSkillFile = 1 << 20;

// Replaces the file at path with text when both are skill files of this program and differ, keeping the
// file's permission bits (0644 when they cannot be read), through a temporary file renamed over it. A
// missing file or one that is not this program's skill gives false and no error; true when rewritten.
// On failure the file is left as it was. The file is read only as a regular file (no link followed, no
// FIFO waited on) of at most kMaxSkillFile bytes: anything else is refused, its refusal the error.
util::Result<bool> RefreshSkill(const std::string& path, std::string_view text);

}  // namespace brev::selfupdate
