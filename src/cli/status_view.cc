/*
 * Turns what status found into a verdict, an exit status and two reports, with no reading of the
 * disk here: the current time and the wall clock come from the caller. JudgeStatus checks in a
 * fixed order: lock holder, file present and not stopped, freshness, then enabled tunnels;
 * StatusExit folds the three middle verdicts into one exit status. StatusText chooses a heading
 * per verdict, fills in configuration, frpc, control plane and tunnel lines from the file through
 * the helpers below, and quotes each line on its own when it needs it. StatusJSON puts the two
 * verdict facts in front of the file's own members.
 */
#include "cli/status_view.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace quorin::cli {

namespace {

using runtime::StatusFile;
using runtime::TunnelEntry;

// A poll interval beyond this is nonsense from a damaged file; capped so that
// the staleness limit cannot overflow.
constexpr int64_t kMaxPollSeconds = int64_t{366} * 24 * 3600;

// Only the online state counts; offline, unknown and any other text count as down, which is why an
// unknown state degrades the verdict.
bool online(const TunnelEntry& t) { return t.State == runtime::kTunnelOnline; }

// A time of the status file on the wall clock, or the text as it was
// written when it is not a time.
std::string showTime(const std::string& utc, WallClock wall) {
  // A time that does not parse is returned as written; StatusText still quotes the line should it
  // hold control characters.
  auto t = runtime::ParseUTC(utc);
  if (!t) return utc;
  const quorin::internal::CivilTime c = wall(*t);
  // snprintf cuts the text at the buffer's end rather than running past it, should a field print
  // wider than its width.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.Year,
                c.Month, c.Day, c.Hour, c.Minute, c.Second);
  return buf;
}

// Three outcomes: idle with version 0 means none received; failed names the version still in
// effect (or none for 0) and points to the last error line; anything else shows version and apply
// state as written, for example "configuration: version 3, active".
std::string configurationLine(const StatusFile& s) {
  const std::string version = "version " + std::to_string(s.ConfigVersion);
  if (s.ApplyState == "idle" && s.ConfigVersion == 0) {
    return "configuration: none yet (the control plane has sent none since "
           "the agent started)";
  }
  if (s.ApplyState == "failed") {
    return "configuration: " +
           (s.ConfigVersion == 0 ? std::string("none") : version) +
           " in effect; the latest one failed to apply and is tried again at "
           "every poll (see last error)";
  }
  return "configuration: " + version + ", " + s.ApplyState;
}

// A stopped frpc is expected while idle or once the agent is gone and then gets a bare line;
// otherwise the line adds that the agent restarts it. A running frpc is described by its exact
// Server text; any other value, such as "unknown", is reported as a state frpc does not give.
std::string frpcLine(const StatusFile& s, StatusVerdict v) {
  const runtime::FrpcEntry& f = s.Frpc;
  if (!f.Running) {
    // Expected before the first configuration and once the agent is gone.
    if (s.ApplyState == "idle" || v == StatusVerdict::kNotRunning) {
      return "frpc: not running";
    }
    return "frpc: not running; the agent starts it again at a later poll "
           "(its log says why it stopped)";
  }
  std::string line = "frpc: running, version " +
                     (f.Version.empty() ? std::string("unknown") : f.Version);
  if (f.Server == "logged in") return line + ", logged in to the server";
  if (f.Server == "not logged in") {
    line += f.Error.empty() ? ", not logged in to the server"
                            : ", not logged in: " + f.Error;
    return line +
           " (frpc keeps trying; check that the tunnel server is up and "
           "reachable from here)";
  }
  return line + ", state unknown (this frpc reports none)";
}

std::string tunnelLine(const TunnelEntry& t) {
  // Name, domain, local address, then the state; an unlisted state, such as a disabled tunnel's,
  // is shown as its text.
  std::string line =
      "  " + t.Name + "  " + t.Domain + " -> " + t.LocalAddr + "  ";
  if (t.State == runtime::kTunnelOnline) {
    line += "online";
  } else if (t.State == runtime::kTunnelOffline) {
    line += t.Reason.empty() ? "offline" : "offline (" + t.Reason + ")";
  } else if (t.State == runtime::kTunnelUnknown) {
    line += "state unknown (this frpc reports none)";
  } else {
    line += t.State;
  }
  // Disabled tunnels get no word on their local service.
  if (!t.Enabled) return line;
  if (t.LocalReachable) return line + ", local service reachable";
  // Unreachable with no message means no check has run yet; a message means one failed. StatusText
  // uses the same split to decide on its hint.
  if (t.LocalMessage.empty()) return line + ", local service not checked yet";
  return line + ", local service unreachable: " + t.LocalMessage;
}

// What the file says, the same whether the agent runs or ran.
void appendDetails(std::vector<std::string>& lines, const StatusFile& s,
                   StatusVerdict v, WallClock wall) {
  // Order of the lines: configuration, last error if any, frpc, control plane, tunnels; the tests
  // fix this order.
  lines.push_back(configurationLine(s));
  // LastError is optional: absent and empty both leave the line out.
  if (s.LastError && !s.LastError->empty()) {
    lines.push_back("last error: " + *s.LastError);
  }
  lines.push_back(frpcLine(s, v));
  // An empty LastContact means no contact so far.
  if (s.LastContact.empty()) {
    lines.push_back(
        "control plane: last contact never (if that lasts, the agent's log "
        "says why)");
  } else {
    lines.push_back("control plane: last contact " +
                    showTime(s.LastContact, wall));
  }
  if (s.Tunnels.empty()) {
    lines.push_back("tunnels: none");
    return;
  }
  lines.push_back("tunnels:");
  for (const TunnelEntry& t : s.Tunnels) lines.push_back(tunnelLine(t));
}

std::string runningSince(const StatusFile& s, WallClock wall) {
  return "quorin-agent: running since " + showTime(s.StartedAt, wall) +
         " (pid " + std::to_string(s.Pid) + ")";
}

// The JSON object: the verdict's two facts, then the file's own members.
// For encoding only: the members it names depend on the value.
struct JSONReport {
  bool Running = false;
  bool Stale = false;
  // Absent when there is no file; the object then holds only running and stale.
  std::optional<StatusFile> File;
};

// The visitor sees members in this order, which becomes their order in the JSON; the file's own
// Describe then adds its members after the two verdict facts.
template <class V>
void Describe(V& v, JSONReport& r) {
  v("running", r.Running);
  v("stale", r.Stale);
  if (r.File) Describe(v, *r.File);
}

}  // namespace

bool IsStale(const StatusFile& s, std::chrono::system_clock::time_point now) {
  using std::chrono::seconds;
  auto updated = runtime::ParseUTC(s.UpdatedAt);
  // An unreadable update time is stale at once, whatever the interval.
  if (!updated) return true;
  // A negative interval counts as 0 (limit 60 s); the cap keeps 2 × poll + 60 inside int64 even
  // for a value such as 2^62.
  const int64_t poll =
      std::clamp<int64_t>(s.PollIntervalSeconds, 0, kMaxPollSeconds);
  // In seconds: two far-apart times could overflow a nanosecond difference.
  const seconds age = std::chrono::time_point_cast<seconds>(now) -
                      std::chrono::time_point_cast<seconds>(*updated);
  // Strictly greater: with a 30-second poll, 120 s is fresh and 121 s stale. A negative age, from
  // a clock set back, is never stale.
  return age > seconds(2 * poll + 60);
}

StatusVerdict JudgeStatus(const StatusFindings& f,
                          std::chrono::system_clock::time_point now) {
  // The lock decides first, so a file without a holder is not running however old it is.
  if (!f.Running) return StatusVerdict::kNotRunning;
  // A stopped file is the previous agent's: the one running now has not
  // written yet.
  if (!f.File || !f.File->StoppedAt.empty()) return StatusVerdict::kStartingUp;
  // Checked before the tunnels: a stale file's tunnel states are not trusted to judge.
  if (IsStale(*f.File, now)) return StatusVerdict::kStale;
  for (const TunnelEntry& t : f.File->Tunnels) {
    // Disabled tunnels are skipped, so a file with none enabled is healthy.
    if (t.Enabled && !online(t)) return StatusVerdict::kDegraded;
  }
  return StatusVerdict::kHealthy;
}

// kStatusFailed never comes from here; it is for a look at the directory that failed.
int StatusExit(StatusVerdict v) {
  switch (v) {
    case StatusVerdict::kHealthy:
      return kStatusHealthy;
    case StatusVerdict::kNotRunning:
      return kStatusNotRunning;
    case StatusVerdict::kStartingUp:
    case StatusVerdict::kStale:
    case StatusVerdict::kDegraded:
      break;
  }
  // Reached by the three middle verdicts, and by any value outside the enumerators.
  return kStatusDegraded;
}

std::string StatusText(const StatusFindings& f, StatusVerdict v,
                       WallClock wall) {
  std::vector<std::string> lines;
  // Null only when there is no file. The stale, degraded and healthy branches dereference it,
  // relying on JudgeStatus giving those verdicts only with a file.
  const StatusFile* s = f.File ? &*f.File : nullptr;
  switch (v) {
    case StatusVerdict::kNotRunning:
      if (!s) {
        lines.push_back("quorin-agent is not running (no status recorded in " +
                        f.DataDir + ")");
        break;
      }
      // A stop time means the agent stopped on its own; without one and with no lock holder, its
      // process ended without marking the file.
      if (!s->StoppedAt.empty()) {
        lines.push_back("quorin-agent: not running (stopped " +
                        showTime(s->StoppedAt, wall) + ")");
      } else {
        lines.push_back(
            "quorin-agent: not running; it ended without recording a stop "
            "(killed, or it crashed: its log may say why)");
      }
      lines.push_back("last known state, from the run started " +
                      showTime(s->StartedAt, wall) + " (pid " +
                      std::to_string(s->Pid) + "), updated " +
                      showTime(s->UpdatedAt, wall) + ":");
      appendDetails(lines, *s, v, wall);
      lines.push_back(
          "start it with `quorin-agent run` (or its service or scheduled "
          "task)");
      break;
    case StatusVerdict::kStartingUp:
      lines.push_back(
          "quorin-agent: running, starting up (it has not written its status "
          "yet; ask again in a few seconds)");
      break;
    case StatusVerdict::kStale:
      lines.push_back(runningSince(*s, wall));
      lines.push_back(
          "status: stale: the agent has not updated its status "
          "since " +
          showTime(s->UpdatedAt, wall) +
          "; it may be hung (read its log, or restart it)");
      lines.push_back("last known state:");
      appendDetails(lines, *s, v, wall);
      break;
    case StatusVerdict::kDegraded:
    case StatusVerdict::kHealthy: {
      lines.push_back(runningSince(*s, wall));
      appendDetails(lines, *s, v, wall);
      // Healthy ends with the details; degraded adds the summary below.
      if (v == StatusVerdict::kHealthy) break;
      // For example, tunnels Shop online, Admin offline, New unknown and Old disabled give "2 of
      // 3"; only Admin, with a message, sets unreachable.
      size_t enabled = 0, down = 0;
      bool unreachable = false;
      for (const TunnelEntry& t : s->Tunnels) {
        if (!t.Enabled) continue;
        ++enabled;
        down += !online(t);
        // Same rule as tunnelLine: unreachable counts only when a failed check left a message.
        unreachable |= !t.LocalReachable && !t.LocalMessage.empty();
      }
      lines.push_back("not online: " + std::to_string(down) + " of " +
                      std::to_string(enabled) +
                      " enabled tunnels (see why above)");
      if (unreachable) {
        lines.push_back(
            "a local service that is unreachable must be started, or its "
            "address corrected in the control plane");
      }
      break;
    }
  }
  std::string text;
  for (const std::string& line : lines) {
    // Each line is quoted on its own, so one odd tunnel name quotes only its line and the rest
    // stay plain.
    text += QuoteForReaderIfUnprintable(line);
    text += '\n';
  }
  return text;
}

std::string StatusJSON(const StatusFindings& f, StatusVerdict v) {
  // Stale is true only for the kStale verdict: an old file with no lock holder is judged not
  // running, so it reports stale false.
  JSONReport r{f.Running, v == StatusVerdict::kStale, f.File};
  return json::Encode(r) + "\n";
}

}  // namespace quorin::cli
