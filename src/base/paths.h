// Lexical path rules of both platforms, as plain functions so that each is
// tested on every host. platform/fs.h picks the native ones.
#ifndef QUORIN_BASE_PATHS_H_
#define QUORIN_BASE_PATHS_H_

#include <string>
#include <string_view>

namespace quorin {

// Purely lexical cleaning: runs of separators become one, "." elements are
// dropped, ".." removes the element before it (and is dropped right after a
// root), no trailing separator except at a root, "" becomes ".".
std::string CleanPosixPath(std::string_view p);
// The same with Windows rules: '/' becomes '\', the volume name (drive letter
// or \\server\share) is kept unchanged.
std::string CleanWindowsPath(std::string_view p);

// Joins non-empty elements with the separator and cleans the result.
std::string JoinPosixPath(std::string_view a, std::string_view b);
std::string JoinWindowsPath(std::string_view a, std::string_view b);

// Everything before the last element, cleaned.
std::string PosixDir(std::string_view p);
std::string WindowsDir(std::string_view p);

}  // namespace quorin

#endif  // QUORIN_BASE_PATHS_H_
