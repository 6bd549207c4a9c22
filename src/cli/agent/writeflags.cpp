/*
 * Registers the flags shared by write commands and, once they are parsed, checks them for values
 * the command must refuse. The flag set is given raw pointers into the shared values, so a copy of
 * the returned struct has to stay alive until parsing is over.
 */
#include "cli/agent/writeflags.h"

#include "util/canonicalid.h"
#include "util/strings.h"

namespace brev::cli {

writerFlags addWriterFlags(FlagSet& fs, bool withAlwaysAsk) {
  writerFlags f;
  fs.Bool("no-wait", f.noWait.get());
  fs.String("ask", f.resume.get());
  fs.Bool("json", f.json.get());
  fs.String("token", f.token.get());
  fs.Int("timeout", f.timeout.get());
  if (withAlwaysAsk) {
    // Allocated only on registration, which lets a null fence tell "not offered" from "not set".
    f.fence = std::make_shared<bool>(false);
    fs.Bool("always-ask", f.fence.get());
  }
  return f;
}

std::string writerFlags::refusal(std::string_view command, writerKind kind) const {
  std::string word(command);
  if (*timeout < 0) return word + ": --timeout must not be negative";
  if (!resume->empty() && !util::CanonicalID(*resume, "wap")) return word + ": --ask requires a canonical Write Approval id";
  // Trimmed first, so a "-" with blanks around it is refused too.
  if (kind == writerKind::writeSeal && util::TrimSpace(*token) == "-") {
    return word + ": stdin is reserved for material; use --token @<file> or BREVANE_TOKEN";
  }
  return "";
}

}  // namespace brev::cli
