// File system access with the native path rules. Paths are UTF-8; on Windows
// they are converted to UTF-16 at this edge. Errors name the operation and
// path with the system's text ("open /x/credential.json: no such file or
// directory"); a missing file or parent directory (also a parent that is a
// file) has ErrorKind::kNotExist.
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

// Creates `dir` and missing parents with `mode`; an existing directory is
// fine. On Windows, when `mode` denies group and others, new directories get
// a protected DACL that gives full control to the current user, SYSTEM and
// Administrators only, inherited by what is later created inside.
Status MakeDirs(const std::string& dir, unsigned mode);

Result<std::string> ReadFile(const std::string& path);

// Creates or truncates `path` and writes `data`. A new file gets `mode`
// (Windows: the owner-only DACL when `mode` denies group and others, the
// read-only attribute when it denies the owner writing); an existing file
// keeps its permissions.
Status WriteFile(const std::string& path, std::string_view data, unsigned mode);

// Renames `from` to `to`, replacing an existing `to`.
Status Rename(const std::string& from, const std::string& to);

Status Remove(const std::string& path);

// Succeeds when the file status of `path` can be read.
Status Stat(const std::string& path);

}  // namespace quorin::fs

#endif  // QUORIN_PLATFORM_FS_H_
