// What frpc says of itself while it runs: whether it is logged in to the
// tunnel server and how each of its proxies stands, read from frpc's own log
// lines on their way to the agent's output. Nothing is asked of frpc, so no
// listener, password or extra output is needed.
//
// An frpc whose output holds no line in frpc's log form (a wrapper that
// rewrites it, a test stand-in) tells nothing: Informs stays false and the
// callers fall back to "it runs".
#ifndef QUORIN_FRPC_CLIENT_STATE_H_
#define QUORIN_FRPC_CLIENT_STATE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/writer.h"

namespace quorin::frpc {

struct ProxyState {
  bool Started = false;  // frpc started it
  std::string Error;     // frpc's reason when it could not
};

// One frpc child as it last described itself.
struct ClientState {
  bool Running = false;  // the child is current and has not ended
  bool Informs = false;  // frpc's log lines have been seen
  bool LoggedIn = false;
  // frpc's last connect error; kept until the next login.
  std::string ConnectError;
  // The proxies frpc has spoken of since its last login, by proxy name.
  std::map<std::string, ProxyState, std::less<>> Proxies;
  std::chrono::steady_clock::time_point StartedAt;  // of the child
};

namespace internal {

// What one line of frpc's log says, once colour sequences and the line end
// are gone:
//   line    = date SP time SP "[" level "] [" source "] " message
//   date    = 4DIGIT sep 2DIGIT sep 2DIGIT (sep "-" or "/");
//   time    = 2DIGIT ":" 2DIGIT ":" 2DIGIT ["." 1*DIGIT]
//   message = ["[" run-id "] "] text
// The views point into the line.
enum class LineKind {
  kNotLog,        // not in frpc's log form
  kOther,         // a log line that changes nothing
  kConnecting,    // "try to connect to server..." (also after a lost login)
  kLoggedIn,      // "login to server success..."
  kConnectError,  // "connect to server error: " Text
  kProxyStarted,  // "[" Name "] start proxy success"
  kProxyError,    // "[" Name "] start error: " Text
};
struct LogLine {
  LineKind Kind = LineKind::kNotLog;
  std::string_view Name;
  std::string_view Text;
};
LogLine ParseLogLine(std::string_view line);

}  // namespace internal

// Follows one child's output and keeps its ClientState. Thread-safe: the
// output arrives on the child's copying thread, the readers are elsewhere.
class StateTracker : public Writer {
 public:
  // `on_change` is called after every change, outside the tracker's lock,
  // on the thread that made it; it must be quick.
  StateTracker(std::chrono::steady_clock::time_point started_at,
               std::function<void()> on_change);

  // The next chunk of the child's output. Never fails.
  Status Write(std::string_view chunk) override;

  // The child has ended.
  void Ended();
  // The output no longer arrives here (its delivery failed): the state
  // would go stale, so the tracker stops telling it.
  void Lost();

  ClientState Snapshot();

  // Waits until `done` holds for the state, `deadline` passes or `stop` is
  // requested; returns the state then.
  ClientState Await(const std::function<bool(const ClientState&)>& done,
                    std::chrono::steady_clock::time_point deadline,
                    std::stop_token stop);

 private:
  // Longer lines are not read (they are passed on all the same).
  static constexpr size_t kMaxLine = 16 * 1024;

  bool applyLocked(std::string_view line);  // true when the state changed
  void changed();

  const std::function<void()> on_change_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  ClientState state_;
  bool lost_ = false;
  std::string partial_;  // the start of a line whose end has not come yet
  bool skipping_ = false;  // inside a line longer than kMaxLine
};

}  // namespace quorin::frpc

#endif  // QUORIN_FRPC_CLIENT_STATE_H_
