// Apply, verification and rollback of frpc.toml; see apply.h.
#include "frpc/apply.h"

#include <utility>
#include <vector>

#include "datadir/datadir.h"
#include "frpc/generate.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace quorin::frpc {

namespace {

// Replaces `to` by `from` with the test's rename when there is one.
Status renameFile(const ApplyOptions& opts, const std::string& from,
                  const std::string& to) {
  return opts.Rename ? opts.Rename(from, to) : fs::Rename(from, to);
}

}  // namespace

Status Verify(const std::string& binary, const std::string& config_path,
              std::chrono::milliseconds limit, std::stop_token stop) {
  if (Status st = fs::Stat(binary); !st) {
    return Fail(Error::Prefix("frpc binary: ", st.error()));
  }
  process::RunResult run =
      process::RunCollect(binary, {"verify", "-c", config_path}, limit,
                          std::move(stop));
  if (run.Err) return {};
  std::string output = std::move(run.Output);
  if (output.size() > kVerifyOutputLimit) {
    output.resize(kVerifyOutputLimit);  // bytes, may split a character
    output += "...";
  }
  return Fail(Error::Wrap(
      "frpc verify: " + run.Err.error().text() + ": " + output,
      run.Err.error()));
}

Result<std::string> ApplyConfig(const std::string& data_dir,
                                const config::ValidConfig& cfg,
                                const std::string& binary,
                                const ApplyOptions& opts) {
  const std::string text = GenerateTOML(cfg);

  if (Status st = fs::MakeDirs(data_dir, 0700); !st) return Fail(st.error());
  const std::string pending =
      fs::JoinPath(data_dir, datadir::kFrpcPendingFile);
  const std::string active = fs::JoinPath(data_dir, datadir::kFrpcConfigFile);
  const std::string backup = fs::JoinPath(data_dir, datadir::kFrpcBackupFile);
  // Read by the verification at once; flushed only once it passed, before
  // it takes frpc.toml's place, so the disk's latency is not the agent's.
  if (Status st = fs::WriteFile(pending, text, 0600, fs::Durability::kLater);
      !st) {
    return Fail(st.error());
  }
  if (Status st = Verify(binary, pending, opts.VerifyLimit, opts.Stop); !st) {
    return Fail(Error::Prefix("validate pending frpc config: ", st.error()));
  }
  if (Status st = fs::SyncFile(pending); !st) return Fail(st.error());

  if (fs::Stat(active)) {
    (void)fs::Remove(backup);  // absent, or in the way: the rename tells
    if (Status st = renameFile(opts, active, backup); !st) {
      return Fail(st.error());
    }
  }
  if (Status st = renameFile(opts, pending, active); !st) {
    return Fail(st.error());
  }
  return active;
}

Result<RestoreResult> RestoreBackup(const std::string& data_dir,
                                    const ApplyOptions& opts) {
  const std::string active = fs::JoinPath(data_dir, datadir::kFrpcConfigFile);
  const std::string backup = fs::JoinPath(data_dir, datadir::kFrpcBackupFile);
  // Only a swap that stopped half way is undone. While frpc.toml exists it
  // is the configuration frpc was last started on, and an older backup must
  // not take its place.
  if (Status st = fs::Stat(active); st || !st.error().Is(ErrorKind::kNotExist)) {
    return RestoreResult{};
  }
  if (!fs::Stat(backup)) return RestoreResult{};
  if (Status st = renameFile(opts, backup, active); !st) {
    return Fail(st.error());
  }
  return RestoreResult{active, true};
}

}  // namespace quorin::frpc
