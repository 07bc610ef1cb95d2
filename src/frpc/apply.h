// Applying a new tunnel client configuration: the text is written as
// frpc.pending.toml, checked by `frpc verify`, and only then swapped in as
// frpc.toml by a rename, keeping the file it replaces as frpc.toml.bak (one
// generation; the names are datadir's). RestoreBackup undoes a swap that a
// failed apply left half done.
// Nothing here touches the running tunnel client.
#ifndef QUORIN_FRPC_APPLY_H_
#define QUORIN_FRPC_APPLY_H_

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "config/validate.h"

namespace quorin::frpc {

// How long `frpc verify` may run before it is killed.
inline constexpr std::chrono::milliseconds kVerifyLimit = std::chrono::seconds(30);

// Verification output beyond this many bytes is cut and marked with "...".
inline constexpr size_t kVerifyOutputLimit = 500;

struct ApplyOptions {
  std::chrono::milliseconds VerifyLimit = kVerifyLimit;
  // Replaces `to` by `from`; fs::Rename when empty. Tests make it fail.
  std::function<Status(const std::string& from, const std::string& to)> Rename;
  // A stop request kills a verification in progress (it then fails).
  std::stop_token Stop;
};

// Writes the frpc text of `cfg` as frpc.pending.toml in `data_dir` (created
// 0700 when missing; the file 0600), verifies it with `binary` and rotates
// it in. Returns the path of frpc.toml, or the first failure, after which
// the files are left as they were at that step.
Result<std::string> ApplyConfig(const std::string& data_dir,
                                const config::ValidConfig& cfg,
                                const std::string& binary,
                                const ApplyOptions& opts = {});

// Runs `binary verify -c config_path`; success exactly for exit status 0.
// A rejection carries the run's error and the first 500 bytes of the output.
// A stop request on `stop` kills the run.
Status Verify(const std::string& binary, const std::string& config_path,
              std::chrono::milliseconds limit = kVerifyLimit,
              std::stop_token stop = {});

struct RestoreResult {
  std::string Path;  // frpc.toml when a backup was restored, else empty
  bool Restored = false;
};

// Puts frpc.toml.bak back as frpc.toml when frpc.toml is missing, which is
// what an apply leaves when its last rename failed. While frpc.toml exists
// (every other failure) nothing changes: it holds what frpc runs on.
Result<RestoreResult> RestoreBackup(const std::string& data_dir,
                                    const ApplyOptions& opts = {});

}  // namespace quorin::frpc

#endif  // QUORIN_FRPC_APPLY_H_
