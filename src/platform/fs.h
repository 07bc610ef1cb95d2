// File system access with the native path rules. Paths are UTF-8; on Windows
// they are converted to UTF-16 at this edge. Errors name the operation and
// path; a missing file has ErrorKind::kNotExist.
#ifndef QUORIN_PLATFORM_FS_H_
#define QUORIN_PLATFORM_FS_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorin::fs {

// Native lexical path rules (base/paths.h).
std::string CleanPath(std::string_view p);
std::string JoinPath(std::string_view a, std::string_view b);
std::string DirName(std::string_view p);

// Creates `dir` and missing parents with `mode` (POSIX bits; on Windows new
// directories get an owner-only ACL when mode denies group and others).
Status MakeDirs(const std::string& dir, unsigned mode);

Result<std::string> ReadFile(const std::string& path);

// Creates or truncates `path` (new files with `mode`) and writes `data`.
Status WriteFile(const std::string& path, std::string_view data,
                 unsigned mode);

// Renames `from` to `to`, replacing an existing `to`.
Status Rename(const std::string& from, const std::string& to);

Status Remove(const std::string& path);

// Succeeds when the file status of `path` can be read.
Status Stat(const std::string& path);

}  // namespace quorin::fs

#endif  // QUORIN_PLATFORM_FS_H_
