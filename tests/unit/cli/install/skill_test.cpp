#include "cli/install/skill.h"

#include <gtest/gtest.h>

#include "selfupdate/skillfile.h"

namespace brev::cli {
namespace {

TEST(Skill, TextIsRecognisedAsThisProgramsSkillFile) {
  EXPECT_TRUE(selfupdate::IsSkillFile(skillText()));
  EXPECT_TRUE(skillText().ends_with("\n"));
  EXPECT_FALSE(skillText().ends_with("\n\n"));
}

}  // namespace
}  // namespace brev::cli
