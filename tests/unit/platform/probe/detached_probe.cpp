// A program that describes the process it runs in: started detached by the tests, it connects to the
// Unix socket named by its first argument and writes one "key=value" line per property.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

extern char** environ;

namespace {

std::string statusLine(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      std::string v = line.substr(key.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return "?";
}

std::string link(const std::string& p) {
  char buf[4096];
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
  return n < 0 ? "-" : std::string(buf, static_cast<size_t>(n));
}

std::string openFds() {
  std::string out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return "?";
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
    out += std::string(out.empty() ? "" : ",") + e->d_name;
  }
  ::closedir(d);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // Gathered before the socket exists, so that it is not among the descriptors.
  std::ostringstream r;
  r << "pid=" << ::getpid() << "\n"
    << "sid=" << ::getsid(0) << "\n"
    << "pgid=" << ::getpgid(0) << "\n"
    << "fds=" << openFds() << "\n"
    << "fd0=" << link("/proc/self/fd/0") << "\n"
    << "fd1=" << link("/proc/self/fd/1") << "\n"
    << "fd2=" << link("/proc/self/fd/2") << "\n"
    << "cwd=" << link("/proc/self/cwd") << "\n"
    << "sigblk=" << statusLine("SigBlk") << "\n"
    << "sigign=" << statusLine("SigIgn") << "\n";
  int tty = ::open("/dev/tty", O_RDONLY);
  r << "tty=" << (tty >= 0 ? "yes" : "no") << "\n";
  for (int i = 1; i < argc; ++i) r << "arg=" << argv[i] << "\n";
  for (char** e = environ; *e != nullptr; ++e) r << "env=" << *e << "\n";

  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  std::string text = r.str();
  ssize_t n = ::write(s, text.data(), text.size());
  ::close(s);
  return n == static_cast<ssize_t>(text.size()) ? 0 : 1;
}
