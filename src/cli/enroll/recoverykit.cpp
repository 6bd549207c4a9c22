#include "cli/enroll/recoverykit.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "atomicfile/atomicfile.h"
#include "e2ee/backupcode.h"
#include "util/format.h"
#include "util/io.h"
#include "util/strings.h"
#include "util/syserr.h"
#include "util/utf8.h"

namespace brev::cli {

namespace {

constexpr std::string_view kTitle = "brevane Recovery Kit";
constexpr std::string_view kCodeLabel = "Backup Code: ";
// A Kit is a few hundred bytes; anything much larger at its path is not the file just written.
constexpr std::size_t kReadBackLimit = 64 * 1024;

util::Error reserveError(kitUse use, const util::Error* cause) {
  if (use == kitUse::Register) {
    if (cause == nullptr) return util::Error("register: --recovery-kit is required to complete a registration");
    return util::Errorf("register: --recovery-kit: %w", *cause);
  }
  if (cause == nullptr) {
    return util::Error(
        "recover request: --without-backup-code needs --new-recovery-kit <path>: the fresh Backup Code must land "
        "in a file before the new key version exists");
  }
  return util::Errorf("recover request: --new-recovery-kit: %w", *cause);
}

// Whether one line of the Kit is a code line whose code is the given entropy.
bool codeLineMatches(std::string_view line, std::span<const std::uint8_t> entropy) {
  line = util::TrimSpace(line);
  if (line.size() < kCodeLabel.size() || !line.starts_with(kCodeLabel)) return false;
  auto parsed = e2ee::ParseBackupCode(line.substr(kCodeLabel.size()));
  return parsed && parsed->size() == entropy.size() && util::ConstantTimeEqual(*parsed, entropy);
}

}  // namespace

bool kitHoldsCode(std::string_view content, std::span<const std::uint8_t> entropy) {
  std::string_view rest(content);
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view piece = rest.substr(0, nl);
    if (codeLineMatches(piece, entropy)) return true;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return false;
}

util::Result<recoveryKit> reserveRecoveryKit(std::string_view path, kitUse use) {
  if (util::TrimSpace(path).empty()) return util::Fail(reserveError(use, nullptr));
  // Tidied as a path is ("a/./b/../c" is "a/c").
  auto abs = platform::CleanAbsolutePath(path);
  if (!abs) return util::Fail(reserveError(use, &abs.error()));
  // Its path is recorded (and shown in JSON) as UTF-8 text: one that is not would come back changed.
  if (!util::ValidUTF8(*abs)) {
    util::Error notUTF8(util::Sprintf("%q is not a path of valid UTF-8 \u2014 choose a path of valid UTF-8", *abs));
    return util::Fail(reserveError(use, &notUTF8));
  }
  // The mode as the umask leaves it, so that a Kit can be written straight to a stick whose file system
  // keeps no modes (FAT).
  auto fd = atomicfile::CreateNew(*abs, 0600, atomicfile::Perm::LessUmask);
  if (!fd) return util::Fail(reserveError(use, &fd.error()));
  return recoveryKit{*abs, std::move(*fd)};
}

util::SecretString recoveryKitText(std::string_view tenantID, std::string_view ownerAgentID,
                                   std::string_view mailboxLine, std::string_view backupCode,
                                   const util::Time& created) {
  util::CivilTime day = util::Civil(created.UTC());
  util::SecretString text;
  text.reserve(1024);
  auto line = [&](std::string_view a, std::string_view b = {}) {
    text.append(a);
    text.append(b);
    text.push_back('\n');
  };
  line(kTitle);
  line(std::string(kTitle.size(), '='));
  line("");
  line("Tenant: ", tenantID);
  line("Mailbox: ", mailboxLine);
  line("Owner Agent: ", ownerAgentID);
  line(kCodeLabel, backupCode);
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", day.year % 10000, day.month, day.day);
  line("Created: ", date);
  line("");
  line("This Backup Code opens this Tenant's encrypted data if the owner Agent's key");
  line("is ever lost. The service never saw this code and cannot recover it.");
  line("");
  line("Lose both the Agent's key and this code, and the encrypted data is gone for");
  line("good, for the service and for anyone: the mathematics allows no way back.");
  line("");
  line("Keep this file in durable storage you control, not only on this machine.");
  return text;
}

util::Status recoveryKit::write(std::string_view text, std::span<const std::uint8_t> entropy) {
  platform::UniqueFd f = std::move(file);
  if (f.fd < 0) return util::Fail(util::SysError("write", path, EBADF));
  if (auto st = util::WriteAllTo(f.fd, text, path); !st) return st;
  if (::fsync(f.fd) != 0) return util::Fail(util::SysError("sync", path, errno));
  int fd = std::exchange(f.fd, -1);
  if (::close(fd) != 0) return util::Fail(util::SysError("close", path, errno));
  // The Kit's name must survive a crash as surely as its content.
  if (auto st = atomicfile::SyncDir(atomicfile::DirOf(path)); !st) return st;
  auto content = platform::ReadRegularFile(path, kReadBackLimit);
  if (!content) return util::Fail(content.error());
  if (kitHoldsCode(*content, entropy)) return {};
  return util::Fail(ErrKitReadBack);
}

void recoveryKit::release() {
  file = platform::UniqueFd();
  if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace brev::cli
