// What `quorin-agent status` makes of a data directory once it has looked:
// whether an agent runs there, the status file it keeps, the verdict with its
// exit status, and the two ways of telling it (text for people, one JSON
// object for scripts). Pure: status_command.cc does the looking.
#ifndef QUORIN_CLI_STATUS_VIEW_H_
#define QUORIN_CLI_STATUS_VIEW_H_

#include <chrono>
#include <optional>
#include <string>

#include "base/localtime.h"
#include "runtime/status_file.h"

namespace quorin::cli {

// The exit statuses of `status`.
inline constexpr int kStatusHealthy = 0;     // every enabled tunnel online
inline constexpr int kStatusFailed = 1;      // the status could not be read
inline constexpr int kStatusDegraded = 3;    // running, but not all is well
inline constexpr int kStatusNotRunning = 4;  // no agent works there

// What `status` found in a data directory.
struct StatusFindings {
  std::string DataDir;
  bool Running = false;  // another process holds agent.lock
  std::optional<runtime::StatusFile> File;
};

enum class StatusVerdict {
  kNotRunning,  // nobody holds the lock; the file is the last known state
  kStartingUp,  // an agent holds it but has written no status of its own yet
  kStale,       // the agent has not updated its status for too long
  kDegraded,    // an enabled tunnel is not online
  kHealthy,     // every enabled tunnel is online (also when there is none)
};

// Whether `s` was updated longer ago than two poll intervals and a minute:
// by then a working agent has rewritten it at least twice. A time that
// cannot be read counts as stale: nothing vouches for the file.
bool IsStale(const runtime::StatusFile& s,
             std::chrono::system_clock::time_point now);

StatusVerdict JudgeStatus(const StatusFindings& f,
                          std::chrono::system_clock::time_point now);

int StatusExit(StatusVerdict v);

// How a moment shows on the wall clock; the local zone but in tests.
using WallClock =
    quorin::internal::CivilTime (*)(std::chrono::system_clock::time_point);

// The report for people: lines that end in a line feed, each in the quoted
// form for people (QuoteForReader) when something from outside (a tunnel's
// name, an error) would otherwise put control characters on the terminal.
// Times show as
// "YYYY-MM-DD HH:MM:SS" on `wall`.
std::string StatusText(const StatusFindings& f, StatusVerdict v,
                       WallClock wall = quorin::internal::LocalCivilTime);

// The report for scripts: one JSON object and a line feed. "running" and
// "stale" come first, then the status file's members when there is a file.
std::string StatusJSON(const StatusFindings& f, StatusVerdict v);

}  // namespace quorin::cli

#endif  // QUORIN_CLI_STATUS_VIEW_H_
