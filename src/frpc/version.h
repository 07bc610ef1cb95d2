// frpc's version: the program run once with "-v", and the version read out
// of what it prints. Every failure only leaves the version empty.
#ifndef QUORIN_FRPC_VERSION_H_
#define QUORIN_FRPC_VERSION_H_

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

namespace quorin::frpc {

inline constexpr std::chrono::milliseconds kProbeLimit =
    std::chrono::seconds(10);

// The version without a leading "v", e.g. "0.61.1"; empty when the program
// cannot be run, exits with a non-zero status, outlives `limit`, is killed by
// a stop request on `stop` or prints no version (ParseVersionOutput).
std::string ProbeVersion(const std::string& binary,
                         std::chrono::milliseconds limit = kProbeLimit,
                         std::stop_token stop = {});

// The version in `output`, without a leading "v", or "" when none is found.
// Lines are taken in order (surrounding white space removed, empty ones
// skipped). The first line in which the version expression
//   (?i)(?:^|\s)v?(\d+\.\d+\.\d+(?:[-+][\w.]+)?)
// matches gives its group from the leftmost match ("frpc version v0.58.0-rc.1"
// gives "0.58.0-rc.1"); failing that, a line with at least two dots and no
// space is taken whole, minus one leading lower-case 'v' ("v1.2-rc.3" gives
// "1.2-rc.3"). Linear in the length of the output.
std::string ParseVersionOutput(std::string_view output);

namespace internal {
// The leftmost match of the version expression in `line` (leftmost-first
// semantics, as RE2 and Go's regexp find it), with its group as a view into
// `line`. Under (?i), \w also matches U+017F and U+212A, which fold to s and
// k; the matcher follows the expression there too.
struct VersionMatch {
  bool Found = false;
  size_t Start = 0;        // start of the whole match (at the white space)
  std::string_view Group;  // the captured version
};
VersionMatch matchVersionPattern(std::string_view line);
}  // namespace internal

}  // namespace quorin::frpc

#endif  // QUORIN_FRPC_VERSION_H_
