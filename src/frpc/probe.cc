// Version probe; see probe.h.
#include "frpc/probe.h"

#include "frpc/version.h"
#include "platform/process.h"

namespace quorin::frpc {

std::string ProbeVersion(const std::string& binary,
                         std::chrono::milliseconds limit,
                         std::stop_token stop) {
  process::RunResult run =
      process::RunCollect(binary, {"-v"}, limit, std::move(stop));
  // Only a run whose status tests true has its output parsed; failed, timed-out or stopped runs
  // leave the version empty.
  if (!run.Err) return "";
  return ParseVersionOutput(run.Output);
}

}  // namespace quorin::frpc
