/*
 * Turns frpc's log output into a ClientState that other threads can read. StateTracker::Write
 * takes output in chunks of any size and splits it into lines. An unfinished line waits in
 * partial_ for the next chunk, and a line longer than kMaxLine is dropped. Each whole line has its
 * ANSI codes and a trailing carriage return removed, is classified by ParseLogLine, and is folded
 * into state_ under mu_. Any change, and each first call of Ended or Lost, wakes Await's waiters
 * and runs the on_change callback after the lock is released.
 */
#include "frpc/client_state.h"

#include <utility>

#include "base/ansi.h"


namespace quorin::frpc {
namespace internal {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Empty is not hex, so a bare "[] " is never taken for a run id.
bool isHex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isDigit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F')) {
      return false;
    }
  }
  return true;
}

// Consumes `n` digits at the front of `s`.
bool takeDigits(std::string_view& s, size_t n) {
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!isDigit(s[i])) return false;
  }
  s.remove_prefix(n);
  return true;
}

bool take(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// The date, time, level and source of a log line; `s` is left at the
// message.
bool takeLogPrefix(std::string_view& s) {
  // Expects "YYYY-MM-DD hh:mm:ss[.fff] [L] [source] ", where '/' may replace '-' as long as both
  // separators match.
  if (!takeDigits(s, 4) || s.empty()) return false;
  const char sep = s[0];
  if (sep != '-' && sep != '/') return false;
  s.remove_prefix(1);
  if (!takeDigits(s, 2) || !take(s, std::string_view(&sep, 1)) ||
      !takeDigits(s, 2) || !take(s, " ")) {
    return false;
  }
  if (!takeDigits(s, 2) || !take(s, ":") || !takeDigits(s, 2) ||
      !take(s, ":") || !takeDigits(s, 2)) {
    return false;
  }
  // The fraction is optional, but a dot must be followed by at least one digit.
  if (take(s, ".")) {
    if (s.empty() || !isDigit(s[0])) return false;
    while (!s.empty() && isDigit(s[0])) s.remove_prefix(1);
  }
  // The level is a single letter in brackets, one of T, D, I, W or E.
  if (!take(s, " [") || s.size() < 3 || s[1] != ']') return false;
  if (std::string_view("TDIWE").find(s[0]) == std::string_view::npos) {
    return false;
  }
  s.remove_prefix(2);
  if (!take(s, " [")) return false;
  size_t close = s.find(']');
  // An empty source "[]" or a missing bracket rejects the line.
  if (close == 0 || close == std::string_view::npos) return false;
  s.remove_prefix(close + 1);
  return take(s, " ");
}

constexpr std::string_view kConnecting[] = {"try to connect to server",
                                            "try to reconnect to server"};
constexpr std::string_view kLoggedIn = "login to server success";
constexpr std::string_view kConnectError = "connect to server error: ";
constexpr std::string_view kStarted = "] start proxy success";
constexpr std::string_view kStartError = "] start error: ";

bool knownPhrase(std::string_view s) {
  return s.starts_with(kConnecting[0]) || s.starts_with(kConnecting[1]) ||
         s.starts_with(kLoggedIn) || s.starts_with(kConnectError);
}

// Drops the run id that frpc puts before its messages once it has one. A
// proxy message without a run id starts with "[" too, so the id goes only
// when a proxy name or a known phrase follows it.
std::string_view dropRunID(std::string_view s) {
  // For example, "[ab12] [web] start proxy success" loses "[ab12] ". But in "[cafe] start error:
  // x" the text after the bracket is neither a proxy nor a known phrase, so "cafe" stays as the
  // proxy name.
  if (!s.starts_with('[')) return s;
  size_t close = s.find("] ");
  if (close == std::string_view::npos || !isHex(s.substr(1, close - 1))) {
    return s;
  }
  std::string_view rest = s.substr(close + 2);
  return rest.starts_with('[') || knownPhrase(rest) ? rest : s;
}

}  // namespace

LogLine ParseLogLine(std::string_view line) {
  std::string_view s = line;
  if (!takeLogPrefix(s)) return {};
  s = dropRunID(s);
  LogLine out{.Kind = LineKind::kOther};
  if (s.starts_with(kConnecting[0]) || s.starts_with(kConnecting[1])) {
    out.Kind = LineKind::kConnecting;
  } else if (s.starts_with(kLoggedIn)) {
    out.Kind = LineKind::kLoggedIn;
  } else if (s.starts_with(kConnectError)) {
    out.Kind = LineKind::kConnectError;
    out.Text = s.substr(kConnectError.size());
  } else if (s.starts_with('[') && s.ends_with(kStarted) &&
             s.size() > kStarted.size() + 1) {
    out.Kind = LineKind::kProxyStarted;
    out.Name = s.substr(1, s.size() - kStarted.size() - 1);
  } else if (size_t at = s.find(kStartError, 1);
             s.starts_with('[') && at != std::string_view::npos && at > 1) {
    out.Kind = LineKind::kProxyError;
    out.Name = s.substr(1, at - 1);
    out.Text = s.substr(at + kStartError.size());
  }
  return out;
}

}  // namespace internal

StateTracker::StateTracker(std::chrono::steady_clock::time_point started_at,
                           std::function<void()> on_change)
    : on_change_(std::move(on_change)) {
  state_.Running = true;
  state_.StartedAt = started_at;
}

Status StateTracker::Write(std::string_view chunk) {
  bool any = false;
  {
    std::lock_guard lock(mu_);
    // After Lost, all further output is ignored.
    if (lost_) return {};
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      chunk.remove_prefix(nl == std::string_view::npos ? chunk.size()
                                                       : nl + 1);
      // Once a line grows too long, everything up to its line feed is discarded, and the next line
      // starts clean.
      if (!skipping_ && partial_.size() + piece.size() > kMaxLine) {
        partial_.clear();
        skipping_ = true;
      }
      if (!skipping_) partial_.append(piece);
      // Without a line feed, the piece stays in partial_ until the next chunk completes it.
      if (nl == std::string_view::npos) break;
      if (!skipping_) {
        // Line by line: frpc's colour reset comes after the line feed.
        std::string line = AnsiStripper().Strip(partial_);
        if (line.ends_with('\r')) line.pop_back();
        any |= applyLocked(line);
      }
      partial_.clear();
      skipping_ = false;
    }
  }
  // Notification happens outside the lock.
  if (any) changed();
  return {};
}

bool StateTracker::applyLocked(std::string_view line) {
  using internal::LineKind;
  internal::LogLine l = internal::ParseLogLine(line);
  if (l.Kind == LineKind::kNotLog) return false;
  ClientState& s = state_;
  // The first recognised log line counts as a change even if it sets nothing else.
  const bool informed = std::exchange(s.Informs, true);
  bool change = !informed;
  auto loggedOut = [&] {
    change |= s.LoggedIn || !s.Proxies.empty();
    s.LoggedIn = false;
    s.Proxies.clear();
  };
  switch (l.Kind) {
    case LineKind::kNotLog:
    case LineKind::kOther:
      break;
    case LineKind::kConnecting:
      loggedOut();
      break;
    case LineKind::kConnectError:
      loggedOut();
      change |= s.ConnectError != l.Text;
      s.ConnectError = l.Text;
      break;
    case LineKind::kLoggedIn:
      // A login clears the previous connect error and the proxies of the previous session.
      change |= !s.LoggedIn || !s.Proxies.empty() || !s.ConnectError.empty();
      s.LoggedIn = true;
      s.ConnectError.clear();
      s.Proxies.clear();
      break;
    case LineKind::kProxyStarted:
    case LineKind::kProxyError: {
      ProxyState p{.Started = l.Kind == LineKind::kProxyStarted,
                   .Error = std::string(l.Text)};
      // A repeated identical proxy line is not a change, so it notifies no one.
      auto [it, added] = s.Proxies.try_emplace(std::string(l.Name), p);
      if (!added && (it->second.Started != p.Started ||
                     it->second.Error != p.Error)) {
        it->second = std::move(p);
        added = true;
      }
      change |= added;
      break;
    }
  }
  return change;
}

void StateTracker::Ended() {
  {
    std::lock_guard lock(mu_);
    // Only the first call notifies.
    if (!state_.Running) return;
    state_.Running = false;
  }
  changed();
}

void StateTracker::Lost() {
  {
    std::lock_guard lock(mu_);
    if (lost_) return;
    lost_ = true;
    // Informs is cleared because the state no longer follows the output.
    state_.Informs = false;
    partial_.clear();
  }
  changed();
}

void StateTracker::changed() {
  cv_.notify_all();
  if (on_change_) on_change_();
}

ClientState StateTracker::Snapshot() {
  std::lock_guard lock(mu_);
  return state_;
}

ClientState StateTracker::Await(
    const std::function<bool(const ClientState&)>& done,
    std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // Wakes when `done` holds, at the deadline, or on a stop request. The state is returned in every
  // case, so the caller must test it again.
  cv_.wait_until(lock, stop, deadline, [&] { return done(state_); });
  return state_;
}

}  // namespace quorin::frpc
