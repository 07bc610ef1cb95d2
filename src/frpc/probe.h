// Version probe: runs the frpc program once with "-v" and reads the version
// out of what it prints. Every failure only leaves the version empty.
#ifndef QUORIN_FRPC_PROBE_H_
#define QUORIN_FRPC_PROBE_H_

#include <chrono>
#include <stop_token>
#include <string>

namespace quorin::frpc {

inline constexpr std::chrono::milliseconds kProbeLimit = std::chrono::seconds(10);

// The version without a leading "v", e.g. "0.61.1"; empty when the program
// cannot be run, exits with a non-zero status, outlives `limit`, is killed by
// a stop request on `stop` or prints no version.
std::string ProbeVersion(const std::string& binary,
                         std::chrono::milliseconds limit = kProbeLimit,
                         std::stop_token stop = {});

}  // namespace quorin::frpc

#endif  // QUORIN_FRPC_PROBE_H_
