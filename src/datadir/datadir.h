// The agent's data directory: the names of the files in it, which directory
// a command works in, the check that nobody else can change it and the lock
// that keeps one agent process at a time working in it. Every module that
// reads or writes one of its files names the file from here.
#ifndef QUORIN_DATADIR_DATADIR_H_
#define QUORIN_DATADIR_DATADIR_H_

#include <string>

#include "base/error.h"
#include "platform/lock.h"

namespace quorin::datadir {

// What enrollment leaves: the agent's identity and token (credential/).
inline constexpr char kCredentialFile[] = "credential.json";
// The running agent's own account of how it stands (runtime/status_file.h).
inline constexpr char kStatusFile[] = "status.json";
// Log records and frpc's output of `run` as a Windows service.
inline constexpr char kLogFile[] = "agent.log";
// The tunnel client's configuration: frpc runs on kFrpcConfigFile; a new one
// is written as kFrpcPendingFile and the one it replaces kept as
// kFrpcBackupFile (frpc/apply.h).
inline constexpr char kFrpcConfigFile[] = "frpc.toml";
inline constexpr char kFrpcPendingFile[] = "frpc.pending.toml";
inline constexpr char kFrpcBackupFile[] = "frpc.toml.bak";
// The file whose lock says that an agent works in the directory: `run`
// holds it for its whole life, `enroll` while it enrolls. On Linux the
// directory itself is locked as well, so removing or renaming the file lets
// nobody else in; on Windows the file cannot be removed while it is held.
// The file stays on Linux for agents of earlier versions, which lock only
// it, and for `enroll`, whose creating it shows that the directory is
// writable.
inline constexpr char kLockFile[] = "agent.lock";

// $QUORIN_AGENT_DATA (cleaned) when set and not empty, else "quorin-agent" in
// the user's configuration directory, else ".quorin-agent" in the home
// directory. Creates nothing.
Result<std::string> Default();

// `explicit_dir` exactly as given (not cleaned, not trimmed) when it is not
// empty, else Default().
Result<std::string> Resolve(const std::string& explicit_dir);

// Refuses an existing data directory that other local users could change or
// move away (fs::CheckPrivateDir): they could plant links or files there for
// the agent to write its secrets through, or a credential or frpc
// configuration for it to trust. A missing directory passes; whoever needs
// it creates it private.
Status Check(const std::string& dir);

// Takes the lock of `dir` (lock::FileLock::TryAcquireDir with kLockFile),
// trying a held lock again for about 100 ms (a `status` that looks at the
// lock holds it for an instant). When another process holds it all that
// time: "another quorin-agent is already running with data directory <dir>".
// A directory that other users could change is refused first (Check). A
// directory that does not exist is not created: the error then has
// ErrorKind::kNotExist.
Result<lock::FileLock> Lock(const std::string& dir);

// Whether another process holds the lock of `dir`: an agent runs there (or
// an enrollment is under way), also when someone removed its lock file. The
// lock is taken for an instant when it is free, which Lock's retry allows
// for. Creates nothing; a directory that does not exist has no agent.
Result<bool> AgentRunning(const std::string& dir);

}  // namespace quorin::datadir

#endif  // QUORIN_DATADIR_DATADIR_H_
