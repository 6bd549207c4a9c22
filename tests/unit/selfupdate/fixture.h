// Test-time release fixtures for the selfupdate suite: a temporary directory, files, and the shell tools
// (ssh-keygen, sha256sum, tar, zip) and the Python release helpers that make keys, signatures and archives.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace brev::selfupdate::testing {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/brev-update-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void put(const fs::path& p, std::string_view text, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), mode);
}

// Runs a shell command line; fails the test when it does not exit 0.
inline void sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  ASSERT_EQ(rc, 0) << cmd;
}

inline std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

inline std::string pythonHelper() {
  return std::string("PYTHONPATH='") + BREV_SOURCE_DIR + "/tests/service' /usr/bin/python3 -m releases";
}

// A throwaway ssh-ed25519 key: the private key file and the authorized_keys line (no comment).
struct Key {
  fs::path priv;
  std::string line;
};

inline Key newKey(const fs::path& dir, const std::string& name) {
  Key k{dir / name, ""};
  sh("ssh-keygen -q -t ed25519 -N '' -C '' -f " + q(k.priv));
  std::string pub = slurp(k.priv.string() + ".pub");
  std::istringstream in(pub);
  std::string type, b64;
  in >> type >> b64;
  k.line = type + " " + b64;
  return k;
}

// The armored signature ssh-keygen makes of the file (hashalg empty: its default).
inline std::string sshSign(const Key& k, const fs::path& file, const std::string& ns, const std::string& hashalg = "") {
  fs::remove(file.string() + ".sig");
  std::string opt = hashalg.empty() ? "" : " -O hashalg=" + hashalg;
  sh("ssh-keygen -q -Y sign -f " + q(k.priv) + " -n " + ns + opt + " " + q(file) + " >/dev/null 2>&1");
  return slurp(file.string() + ".sig");
}

}  // namespace brev::selfupdate::testing
