// File system access with the native path rules. Paths are UTF-8; on Windows
// they are converted to UTF-16 at this edge. Errors name the operation and
// path with the system's text ("open /x/credential.json: no such file or
// directory"); a missing file or parent directory (also a parent that is a
// file) has ErrorKind::kNotExist.
#ifndef QUORIN_PLATFORM_FS_H_
#define QUORIN_PLATFORM_FS_H_

#include <cstddef>
#include <cstdint>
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

// Reads the regular file at `path` and nothing else: a symbolic link there
// is not followed, and a directory, FIFO (never waited on), socket or device
// is refused, as on Windows is a reparse point (a symbolic link or junction)
// or anything but a disk file: "read /x/credential.json: not a regular file
// (a FIFO)". A file of more than `limit` bytes is refused without being read
// whole, `what` naming it: "/x/credential.json: credential file too large
// (more than 64 KiB)". Every file of the data directory is read with the
// bound that fits it; only tests read without one.
inline constexpr size_t kNoReadLimit = SIZE_MAX;
Result<std::string> ReadFile(const std::string& path,
                             size_t limit = kNoReadLimit,
                             std::string_view what = "file");

// Writes `data` to a new file at `path`. Whatever is at `path` (a stale
// file, or a link: never what a link points to) is removed first; the file is
// then created exclusively without following links, with `mode` (Windows:
// the owner-only DACL when `mode` denies group and others, the read-only
// attribute when it denies the owner writing), written and flushed to the
// disk. A file that could not be written whole is removed again.
//
// kLater leaves the flush to the system's write-back, for a file that is
// read at once and must be durable only once it takes another file's place:
// SyncFile it before that rename.
enum class Durability { kSynced, kLater };
Status WriteFile(const std::string& path, std::string_view data, unsigned mode,
                 Durability durability = Durability::kSynced);

// Flushes the file at `path` (not through a link) to the disk.
Status SyncFile(const std::string& path);

// Replaces `path` by a file holding `data`, so that `path` is the old
// complete file or the new one, also after a power cut: WriteFile to `path`
// followed by ".tmp", then a rename over `path`. When the rename fails,
// `path` is unchanged and the complete temporary file stays, for a caller
// that has no use for it to remove.
Status WriteFileAtomic(const std::string& path, std::string_view data,
                       unsigned mode);

// Whether other local users could change what is in `dir`, or move `dir`
// away and put one of their own in its place. On POSIX: a directory owned by
// another user, or writable by its group or by others, gives an error that
// calls it `what` and names the fix ("data directory /x is writable by other
// users; run chmod 700 /x"); so does a directory above it, up to the root,
// that belongs to a user other than root and us, or that its group or others
// can write to without the sticky bit ("data directory /x/d: parent /x is
// writable by other users, who could move the data directory away; run chmod
// go-w /x or chmod +t /x"). On Windows the same from the owner and access
// list (fs_access.h), the fix an icacls command line. A missing `dir` is a
// kNotExist error; an entry that is not a directory passes, for the operation
// that follows to report.
Status CheckPrivateDir(const std::string& dir, std::string_view what);

// Renames `from` to `to`, replacing an existing `to`.
Status Rename(const std::string& from, const std::string& to);

Status Remove(const std::string& path);

// Succeeds when the file status of `path` can be read.
Status Stat(const std::string& path);

}  // namespace quorin::fs

#endif  // QUORIN_PLATFORM_FS_H_
