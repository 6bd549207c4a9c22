/*
 * Works on the text alone, splitting and joining at slashes; joining and cleaning build new
 * strings.
 */
#include "util/path.h"

#include <vector>

namespace brev::util {

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (p.empty() || p.back() != '/') p.push_back('/');
  p += name;
  return p;
}

// The result is a view into the caller's text, which must outlive it.
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string CleanAbsolute(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // With no parts left, ".." has nothing to remove: "/a/../../b" drops a, ignores the second
      // ".." and gives "/b".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) {
    // Every part gets a leading slash, so relative input such as "a/b" also comes out as "/a/b".
    out.push_back('/');
    out += part;
  }
  return out.empty() ? "/" : out;
}

}  // namespace brev::util
