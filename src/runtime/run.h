// The service loop of `quorin-agent run`, also the entry point for front ends
// that embed the agent (a tray program, say): it polls the control plane for
// the agent's configuration, applies each new one, keeps frpc running, posts a
// status report on every turn and tells the front end how things stand.
#ifndef QUORIN_RUNTIME_RUN_H_
#define QUORIN_RUNTIME_RUN_H_

#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/writer.h"

namespace quorin::runtime {

// One enabled tunnel as a front end shows it.
struct TunnelInfo {
  std::string Name;       // the tunnel's name, or its domain when unnamed
  std::string Domain;
  std::string LocalAddr;  // "127.0.0.1:8080", "[::1]:8080"
  // Whether the tunnel carries traffic: frpc runs and says it serves the
  // tunnel (or frpc runs and tells no state of its own).
  bool Connected = false;
};

// Called on the loop's own thread with a state word ("starting", "online",
// "degraded", "error"), a message for the user, whether frpc runs, and the
// current tunnels; also when a tunnel goes online or offline between turns
// ("degraded" names the tunnels that frpc runs without). The list stays valid
// and unchanged for as long as the callee keeps a copy; a slow callback
// delays the loop.
using StatusCallback =
    std::function<void(const std::string& state, const std::string& message,
                       bool running, const std::vector<TunnelInfo>& tunnels)>;

// Why Run could not start: the step that failed, for a front end to map to
// its own codes, and the error, for it to show.
enum class StartStep {
  kCredential,  // no credential in the data directory, or an unreadable one
  kFrpc,        // no frpc program to be found
};
struct StartFailure {
  StartStep Step;
  Error Cause;
};
using RunOutcome = std::expected<void, StartFailure>;

// Runs until `ctx` is cancelled or the process gets an interrupt or terminate
// signal, then stops frpc and returns success without a last callback. Fails
// only at start-up: no credential in `data_dir`, or no frpc program (found
// from `frpc_path`, which may be empty). Failures later on are logged and
// retried on the next turn. A null `logger` means the process-wide default;
// `output`, when given, receives frpc's output (from another thread);
// `on_status` may be empty. The caller holds the data directory's lock
// (datadir::Lock).
RunOutcome Run(std::stop_token ctx, const std::string& data_dir,
               const std::string& frpc_path, Logger* logger, Writer* output,
               StatusCallback on_status);

}  // namespace quorin::runtime

#endif  // QUORIN_RUNTIME_RUN_H_
