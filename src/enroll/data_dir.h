// Which data directory a command works in, and the lock that keeps one agent
// process at a time working in it.
#ifndef QUORIN_ENROLL_DATA_DIR_H_
#define QUORIN_ENROLL_DATA_DIR_H_

#include <string>

#include "base/error.h"
#include "platform/lock.h"

namespace quorin::enroll {

// `explicit_dir` exactly as given (not cleaned, not trimmed) when it is not
// empty, else credential::DefaultDataDir().
Result<std::string> ResolveDataDir(const std::string& explicit_dir);

// The file in the data directory whose lock says that an agent works there:
// `run` holds it for its whole life, `enroll` while it enrolls. On Linux the
// directory itself is locked as well, so removing or renaming the file lets
// nobody else in; on Windows the file cannot be removed while it is held.
// The file stays on Linux for agents of earlier versions, which lock only it,
// and for `enroll`, whose creating it shows that the directory is writable.
inline constexpr char kLockFileName[] = "agent.lock";

// Takes the lock of `dir` (lock::FileLock::TryAcquireDir with
// kLockFileName), trying a held lock again for about 100 ms (a `status` that
// looks at the lock holds it for an instant). When another process holds it
// all that time:
// "another quorin-agent is already running with data directory <dir>". A
// directory that other users could change is refused first
// (credential::CheckDataDir). A directory that does not exist is not
// created: the error then has ErrorKind::kNotExist.
Result<lock::FileLock> LockDataDir(const std::string& dir);

// Whether another process holds the lock of `dir`: an agent runs there (or
// an enrollment is under way), also when someone removed its lock file. The
// lock is taken for an instant when it is free, which LockDataDir's retry
// allows for. Creates nothing; a directory that does not exist has no agent.
Result<bool> AgentRunning(const std::string& dir);

}  // namespace quorin::enroll

#endif  // QUORIN_ENROLL_DATA_DIR_H_
