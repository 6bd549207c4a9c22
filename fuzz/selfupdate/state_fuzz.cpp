// The files of the update directory as another process (or anyone who can write the config dir) may have
// left them: "state.json", read directly and through the locked edit every command runs, and the notice
// files a background run leaves. The first byte picks the file, the rest is its content; a state the
// updater records is fed from the input too, since its error text comes from outside (paths, archive and
// transport errors).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "configdir/configdir.h"
#include "selfupdate/internal.h"
#include "selfupdate/state.h"

#include "../e2ee/fuzz_util.h"

using namespace brev;
using selfupdate::State;

namespace {

const std::string& configDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/brev-fuzz-update-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (d == nullptr) __builtin_trap();
    return std::string(d);
  }();
  return dir;
}

void put(const std::string& path, std::string_view content) {
  ::mkdir(selfupdate::Dir(configDir()).c_str(), 0700);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  // As brev writes its files: only a file that no one else may write is read.
  ::chmod(path.c_str(), 0600);
}

// Files larger than the config dir's bound are not brev's: they are refused, not read (tested elsewhere).
bool fits(std::string_view text) { return text.size() < configdir::kStateBytes; }

bool same(const State& a, const State& b) {
  return a.LastCheck.Equal(b.LastCheck) && a.LastCheck.offset == b.LastCheck.offset && a.Latest == b.Latest &&
         a.Result == b.Result && a.Error == b.Error;
}

// A state that decodes is written back as the same state, without its notice.
void decoded(std::string_view text) {
  auto d = selfupdate::detail::decodeState(std::string(text));
  if (!d) return;
  auto again = selfupdate::detail::decodeState(selfupdate::detail::encodeState(d->first));
  BREV_FUZZ_CHECK(again && same(again->first, d->first) && again->second.empty());
}

// What the updater records: the error text and the latest version as given, a known result.
void recorded(std::string_view text) {
  State s;
  std::size_t nl = text.find('\n');
  s.Error = std::string(text.substr(0, nl));
  s.Latest = nl == std::string_view::npos ? "" : std::string(text.substr(nl + 1));
  s.Result = selfupdate::Result::Failed;
  auto back = selfupdate::detail::decodeState(selfupdate::detail::encodeState(s));
  BREV_FUZZ_CHECK(back.has_value() && back->first.Result == s.Result);
}

// The state file read through the edit: an unreadable one is reset with one notice, a "notice" member is
// handed on once, and what was stored reads back as the state the edit saw.
void edited(std::string_view text) {
  if (!fits(text)) return;
  const std::string& dir = configDir();
  put(selfupdate::Dir(dir) + "/state.json", text);
  auto want = selfupdate::detail::decodeState(std::string(text));
  auto first = selfupdate::ReadState(dir);
  BREV_FUZZ_CHECK(first.has_value());
  std::string notice = want ? want->second : std::string(selfupdate::kStateResetNotice);
  auto taken = selfupdate::TakeNotice(dir);
  // Only a notice of brev's own form is shown; any other is taken away unshown.
  BREV_FUZZ_CHECK(!notice.starts_with("brev: ") ? !taken.has_value() : taken == notice);
  auto second = selfupdate::ReadState(dir);
  BREV_FUZZ_CHECK(second.has_value() && same(*first, *second) && !selfupdate::TakeNotice(dir).has_value());
}

// A notice file is taken once, less one closing line feed; a left notice is taken as it was left. Only a
// notice of brev's own form ("brev: ...") is shown; any other is taken away unshown.
void notice(std::string_view text) {
  if (!fits(text)) return;
  const std::string& dir = configDir();
  const bool brevs = text.starts_with("brev: ");
  put(selfupdate::Dir(dir) + "/notice", text);
  auto taken = selfupdate::TakeNotice(dir);
  std::string_view want = text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
  BREV_FUZZ_CHECK(brevs ? taken && *taken == want : !taken.has_value());
  BREV_FUZZ_CHECK(!selfupdate::TakeNotice(dir).has_value());
  BREV_FUZZ_CHECK(selfupdate::LeaveNotice(dir, text).has_value());
  auto left = selfupdate::TakeNotice(dir);
  BREV_FUZZ_CHECK(brevs ? left == std::string(text) : !left.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: decoded(rest); break;
    case 1: recorded(rest); break;
    case 2: edited(rest); break;
    case 3: notice(rest); break;
  }
  return 0;
}
