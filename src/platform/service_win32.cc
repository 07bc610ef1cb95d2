// The Windows service control manager: the dispatcher, the control handler
// and the event log behind service::Serve.
#include <windows.h>
// After windows.h, which they need.
#include <tlhelp32.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/service.h"
#include "platform/signals.h"
#include "platform/utf16_win32.h"

namespace quorin::service {
namespace {

constexpr wchar_t kEventSource[] = L"quorin-agent";
constexpr wchar_t kSourceKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\"
    L"quorin-agent";

// The event log shows a record's text through the message file that its
// source's registry entry names: this program, whose message table reads
// "%1" for every start-failure code. Without the entry the record still goes
// in, but shows as "the description cannot be found". Writing it needs an
// administrator's rights (a service has them); without them nothing changes.
void registerSource() {
  wchar_t exe[32768];
  const DWORD n = GetModuleFileNameW(nullptr, exe, 32768);
  if (n == 0 || n == 32768) return;
  HKEY key;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSourceKey, 0, nullptr, 0,
                      KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                 reinterpret_cast<const BYTE*>(exe), (n + 1) * sizeof(wchar_t));
  const DWORD types =
      EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                 reinterpret_cast<const BYTE*>(&types), sizeof types);
  RegCloseKey(key);
}

// Whether the service control manager started this process: its parent is
// services.exe, the way other service hosts tell. Asking before the
// dispatcher keeps console runs away from the manager's pipe: Wine's
// dispatcher waits 10 s for the pipe of the service started last when it is
// busy, and would hand a console run the start of a service that is just
// starting.
bool startedByServiceManager() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  struct Entry {
    DWORD pid, parent;
    std::wstring name;
  };
  std::vector<Entry> entries;
  PROCESSENTRY32W e;
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    entries.push_back({e.th32ProcessID, e.th32ParentProcessID, e.szExeFile});
  }
  CloseHandle(snap);
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  for (const Entry& x : entries) {
    if (x.pid == self) parent = x.parent;
  }
  if (parent == 0) return false;
  for (const Entry& x : entries) {
    if (x.pid == parent) return _wcsicmp(x.name.c_str(), L"services.exe") == 0;
  }
  return false;
}

class ScmManager : public Manager {
 public:
  explicit ScmManager(SERVICE_STATUS_HANDLE handle) : handle_(handle) {}

  void SetStatus(const Status& s) override {
    SERVICE_STATUS st = {};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    switch (s.CurrentState) {
      case State::kStartPending:
        st.dwCurrentState = SERVICE_START_PENDING;
        break;
      case State::kRunning:
        st.dwCurrentState = SERVICE_RUNNING;
        break;
      case State::kStopPending:
        st.dwCurrentState = SERVICE_STOP_PENDING;
        break;
      case State::kStopped:
        st.dwCurrentState = SERVICE_STOPPED;
        break;
    }
    // Where the system sends pre-shutdown it sends shutdown only to services
    // still running afterwards, which this one no longer is.
    if (s.AcceptsStop) {
      st.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN |
                              SERVICE_ACCEPT_SHUTDOWN;
    }
    if (s.ExitCode != 0) {
      st.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
      st.dwServiceSpecificExitCode = s.ExitCode;
    }
    st.dwCheckPoint = s.Checkpoint;
    st.dwWaitHint = static_cast<DWORD>(s.WaitHint.count());
    SetServiceStatus(handle_, &st);
  }

  void ReportError(uint32_t id, std::string_view message) override {
    registerSource();
    HANDLE source = RegisterEventSourceW(nullptr, kEventSource);
    if (source == nullptr) return;
    std::wstring text = platform::ToUtf16(message);
    const wchar_t* strings[] = {text.c_str()};
    ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, id, nullptr, 1, 0, strings,
                 nullptr);
    DeregisterEventSource(source);
  }

 private:
  SERVICE_STATUS_HANDLE handle_;
};

// What the dispatcher's threads share. Never destroyed: the service's thread
// may still be finishing when the dispatcher has returned and the process
// ends.
struct Dispatch {
  std::stop_source stop;
  std::function<Outcome(Session&)> work;
  std::atomic<int> exit_status{1};
  std::mutex mu;  // guards session
  Session* session = nullptr;
};
Dispatch* g_dispatch = nullptr;

Control controlOf(DWORD code) {
  switch (code) {
    case SERVICE_CONTROL_STOP:
      return Control::kStop;
    case SERVICE_CONTROL_PRESHUTDOWN:
      return Control::kPreshutdown;
    case SERVICE_CONTROL_SHUTDOWN:
      return Control::kShutdown;
    case SERVICE_CONTROL_INTERROGATE:
      return Control::kInterrogate;
    default:
      return Control::kOther;
  }
}

// On the dispatcher's thread.
DWORD WINAPI onControl(DWORD code, DWORD, void*, void*) {
  const Control control = controlOf(code);
  std::lock_guard<std::mutex> lock(g_dispatch->mu);
  if (g_dispatch->session == nullptr) {
    return control == Control::kInterrogate ? NO_ERROR
                                            : ERROR_CALL_NOT_IMPLEMENTED;
  }
  return g_dispatch->session->Handle(control) ? NO_ERROR
                                              : ERROR_CALL_NOT_IMPLEMENTED;
}

// On a thread of the dispatcher's own; the first argument is the service's
// name.
void WINAPI serviceMain(DWORD argc, wchar_t** argv) {
  Dispatch& d = *g_dispatch;
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(
      argc > 0 ? argv[0] : kEventSource, onControl, nullptr);
  if (handle == nullptr) return;  // nobody to tell; the manager times out
  // Services outlive the sessions of users; from here on a logoff is no
  // reason to stop.
  signals::SetServiceMode(true);
  ScmManager scm(handle);
  Session session(scm, d.stop);
  {
    std::lock_guard<std::mutex> lock(d.mu);
    d.session = &session;
  }
  Outcome outcome = d.work(session);
  // Before STOPPED, after which the dispatcher returns and the process ends.
  d.exit_status = outcome.Code == 0 ? 0 : 1;
  session.Stopped(outcome);
  std::lock_guard<std::mutex> lock(d.mu);
  d.session = nullptr;
}

}  // namespace

std::optional<int> Serve(std::stop_source stop,
                         std::function<Outcome(Session&)> work) {
  if (g_dispatch != nullptr || !startedByServiceManager()) return std::nullopt;
  g_dispatch = new Dispatch;
  g_dispatch->stop = std::move(stop);
  g_dispatch->work = std::move(work);
  // One service in its own process: the manager ignores the name here.
  SERVICE_TABLE_ENTRYW table[] = {
      {const_cast<wchar_t*>(kEventSource), serviceMain}, {nullptr, nullptr}};
  // Blocks until the service has reported STOPPED; ERROR_FAILED_SERVICE_
  // CONTROLLER_CONNECT means that no manager is waiting for this process
  // after all, which leaves it a console program.
  if (!StartServiceCtrlDispatcherW(table)) return std::nullopt;
  return g_dispatch->exit_status.load();
}

}  // namespace quorin::service
