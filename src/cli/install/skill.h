// The skill file: the one-page guide that teaches an AI agent tool how to use this program. `brev skill`
// prints it, `connect` offers to write it where the agent tools read skills (selfupdate::SkillPath and
// selfupdate::CodexSkillPath), and an update refreshes the copies that are already there.
#pragma once

#include <string_view>

namespace brev::cli {

// The skill text: markdown ending with a line feed, beginning with "---\nname: brevane\n" (which is how
// selfupdate::IsSkillFile recognises a copy of it).
std::string_view skillText();

}  // namespace brev::cli
