// Paths as text: joining a name to a directory, the last element of a path, the shortest form of an
// absolute path. Nothing here looks at the file system; links are not resolved.
#pragma once

#include <string>
#include <string_view>

namespace brev::util {

// name under dir, with one slash between them ("dir" and "dir/" both give "dir/name"; an empty dir gives
// "/name").
std::string JoinPath(std::string_view dir, std::string_view name);

// The last element of path, trailing slashes ignored ("a/b/" gives "b", "name" itself; "/" gives "").
std::string_view BaseName(std::string_view path);

// An absolute path in its shortest lexical form: no empty or "." elements, ".." resolved against the
// element before it (and dropped at the root), no final slash; "/" when nothing is left.
std::string CleanAbsolute(std::string_view path);

}  // namespace brev::util
