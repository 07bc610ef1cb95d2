// Console control events on Windows. The system runs the handler on a
// thread of its own; for close, logoff and shutdown it ends the process as
// soon as the handler returns, so that handler holds on until shutdown has
// finished (all subscriptions released) and then leaves main time to return.
// A service gets the logoff event of every user session and drops it.
#include "platform/signals_win32.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "platform/signals.h"

namespace quorin::signals {
namespace {

struct State {
  std::mutex mu;
  std::map<uint64_t, std::stop_source> subs;
  uint64_t next_id = 1;
  bool installed = false;
  // Manual-reset; set while no subscription lives.
  HANDLE released = CreateEventW(nullptr, TRUE, TRUE, nullptr);
};

// Leaked on purpose: a handler thread may outlive static destruction.
State& state() {
  static State* s = new State;
  return *s;
}

std::atomic<bool> g_service{false};

}  // namespace

void SetServiceMode(bool on) { g_service = on; }

Subscription::Subscription(std::stop_source source) {
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  id_ = st.next_id++;
  st.subs.emplace(id_, std::move(source));
  if (st.released != nullptr) ResetEvent(st.released);
  if (!st.installed) {
    st.installed = SetConsoleCtrlHandler(internal::OnConsoleEvent, TRUE);
  }
}

Subscription::~Subscription() {
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  st.subs.erase(id_);
  if (!st.subs.empty()) return;
  if (st.installed) {
    SetConsoleCtrlHandler(internal::OnConsoleEvent, FALSE);
    st.installed = false;
  }
  if (st.released != nullptr) SetEvent(st.released);
}

namespace internal {

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      Deliver(Signal::kInterrupt);
      return TRUE;
    case CTRL_LOGOFF_EVENT:
      // Taken and dropped, so that no later handler (the default one ends
      // the process) sees it.
      if (g_service) return TRUE;
      Deliver(Signal::kTerminate);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      Deliver(Signal::kTerminate);
      return TRUE;
    default:
      return FALSE;
  }
}

void Deliver(Signal sig, std::chrono::milliseconds grace) {
  State& st = state();
  std::vector<std::stop_source> targets;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    for (auto& [id, src] : st.subs) targets.push_back(src);
  }
  // Outside the lock: stop callbacks may subscribe or unsubscribe.
  for (auto& src : targets) src.request_stop();
  if (sig != Signal::kTerminate || targets.empty() || st.released == nullptr) {
    return;
  }
  ULONGLONG start = GetTickCount64();
  DWORD budget = static_cast<DWORD>(grace.count());
  WaitForSingleObject(st.released, budget);
  // Shutdown is done; main returns and ends the process while we wait here.
  ULONGLONG spent = GetTickCount64() - start;
  if (spent < budget) Sleep(static_cast<DWORD>(budget - spent));
}

}  // namespace internal
}  // namespace quorin::signals
