// Child processes on Windows: CreateProcessW with a quoted command line, no
// console window, standard input from NUL, both output streams on one pipe
// that is the only handle the child inherits, and a kill-on-close Job Object
// per child so that no child outlives the agent, even one that crashed. The
// job holds whatever the child starts too (leaving it is not allowed), so
// killing and stopping take the job, not the child alone.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cmdline.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/process_internal.h"
#include "platform/utf16_win32.h"

namespace quorin::process {
namespace {

std::string winErrorText(DWORD code) { return platform::OsErrorText(code); }

Status exitStatus(DWORD code) {
  if (code == 0) return {};
  if (code < 65536) return Fail("exit status " + std::to_string(code));
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(code));
  return Fail(std::string("exit status ") + hex);
}

// Reads the pipe to its end, handing every chunk to the writer until a Write
// fails; after that the rest is read and dropped so the child never blocks.
// Once `stopping` holds it reads only what the pipe holds at that moment: a
// read that waits is cancelled (CancelSynchronousIo) to make it look.
template <class Stopping>
Status copyOutput(HANDLE pipe, Writer* out, Stopping stopping) {
  // What a last look may take: about a full pipe, so that a writer that
  // never pauses cannot keep the copier going.
  constexpr DWORD kLastLook = 1 << 20;
  Status result;
  char buf[32 * 1024];
  DWORD looked = 0;
  for (;;) {
    DWORD n = 0;
    if (stopping()) {
      // Only what the pipe holds, which a read then takes without waiting.
      DWORD avail = 0;
      if (looked >= kLastLook ||
          !PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr) ||
          avail == 0 ||
          !ReadFile(pipe, buf, std::min<DWORD>(avail, sizeof buf), &n,
                    nullptr)) {
        break;
      }
      looked += n;
      if (result) result = out->Write(std::string_view(buf, n));
      continue;
    }
    if (!ReadFile(pipe, buf, sizeof buf, &n, nullptr)) {
      DWORD err = GetLastError();
      if (err == ERROR_OPERATION_ABORTED) continue;  // asked to look
      if (err != ERROR_BROKEN_PIPE && result) {
        result = Fail("read output pipe: " + winErrorText(err));
      }
      break;
    }
    if (n == 0) break;
    if (result) result = out->Write(std::string_view(buf, n));
  }
  CloseHandle(pipe);
  return result;
}

// The `hideConsoleWindow` launch setting: the console program gets no window
// of its own.
void hideConsoleWindow(DWORD& flags, STARTUPINFOW& si) {
  flags |= CREATE_NO_WINDOW;
  si.dwFlags |= STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
}

// A Job Object whose last handle, when closed (also by the system when the
// agent dies), kills every process in it. Null when the system has none to
// give; the child then runs without one.
HANDLE newKillOnCloseJob() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info,
                               sizeof info)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

class WinChild : public internal::ChildBase {
 public:
  WinChild(HANDLE process, DWORD pid, HANDLE job, std::shared_ptr<Writer> out,
           HANDLE read_pipe)
      : process_(process), pid_(pid), job_(job) {
    if (read_pipe != nullptr) {
      startCopier(std::move(out), [this, read_pipe](Writer* w) {
        {
          // For interruptCopy, which cancels this thread's waiting read.
          std::lock_guard lock(copier_mu_);
          copier_thread_ =
              OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
        }
        return copyOutput(read_pipe, w, [this] { return copyStopping(); });
      });
    }
  }

  ~WinChild() override {
    abandon();
    if (job_ != nullptr) CloseHandle(job_);
    if (copier_thread_ != nullptr) CloseHandle(copier_thread_);
    CloseHandle(process_);
  }

  Status Kill() override {
    std::lock_guard lock(mu_);
    if (finished_) {
      return Fail("process already finished", ErrorKind::kProcessFinished);
    }
    return killLocked();
  }

  Status Terminate(std::chrono::milliseconds /*grace*/,
                   std::chrono::milliseconds bound) override {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    {
      std::lock_guard lock(mu_);
      // After the reap the job was terminated already.
      if (!finished_) {
        if (Status st = killLocked(); !st) return st;
      }
    }
    for (;;) {
      if (ended()) return {};
      if (std::chrono::steady_clock::now() >= deadline) break;
      Sleep(10);
    }
    return Fail("process group " + std::to_string(pid_) +
                " still running after " + std::to_string(bound.count()) +
                "ms");
  }

  bool Started() const override { return true; }
  int64_t Pid() const override { return pid_; }

 private:
  Status reap() override {
    DWORD code = 0;
    DWORD err = 0;
    if (WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process_, &code)) {
      err = GetLastError();
    }
    {
      std::lock_guard lock(mu_);
      finished_ = true;
      // Whatever the child left running goes too: it could otherwise hold
      // the output pipe open for ever. The job stays open (it is closed with
      // the handle) so that Terminate can still count its members.
      if (job_ != nullptr) TerminateJobObject(job_, 1);
    }
    return err != 0 ? Fail("wait: " + winErrorText(err)) : exitStatus(code);
  }

  void interruptCopy() override {
    std::lock_guard lock(copier_mu_);
    if (copier_thread_ != nullptr) CancelSynchronousIo(copier_thread_);
  }

  Status killLocked() {
    if (job_ != nullptr && TerminateJobObject(job_, 1)) return {};
    if (!TerminateProcess(process_, 1)) {
      DWORD err = GetLastError();
      // A child that has ended on its own cannot be terminated; it is dead
      // all the same.
      if (WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) return {};
      return Fail("TerminateProcess: " + winErrorText(err));
    }
    return {};
  }

  // Whether nothing of the job runs any more (without a job: the child).
  bool ended() {
    if (job_ != nullptr) {
      JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
      if (QueryInformationJobObject(job_, JobObjectBasicAccountingInformation,
                                    &info, sizeof info, nullptr)) {
        return info.ActiveProcesses == 0;
      }
    }
    return WaitForSingleObject(process_, 0) == WAIT_OBJECT_0;
  }

  const HANDLE process_;
  const DWORD pid_;
  // Set before the child runs, closed with the handle: never changes while
  // other threads use it.
  const HANDLE job_;

  std::mutex mu_;  // guards finished_ and every kill
  bool finished_ = false;

  std::mutex copier_mu_;  // guards copier_thread_
  HANDLE copier_thread_ = nullptr;
};

// Closes the handle it holds unless released.
struct HandleGuard {
  HANDLE h = nullptr;
  HandleGuard() = default;
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  ~HandleGuard() { Close(); }
  void Close() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
  HANDLE Release() {
    HANDLE r = h;
    h = nullptr;
    return r;
  }
};

}  // namespace

Result<std::shared_ptr<Child>> Launch(const Command& cmd,
                                      std::stop_token stop) {
  if (stop.stop_requested()) return Fail("context canceled");
  auto fail = [&cmd](DWORD err) {
    return Fail("fork/exec " + cmd.Path + ": " + winErrorText(err));
  };

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HandleGuard null_in, read_end, write_end;
  null_in.h =
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  &inherit, OPEN_EXISTING, 0, nullptr);
  if (null_in.h == INVALID_HANDLE_VALUE) return fail(GetLastError());
  if (cmd.Output) {
    // Only the child's end is inheritable, and only this launch passes it on
    // (the handle list below).
    if (!CreatePipe(&read_end.h, &write_end.h, nullptr, 0))
      return fail(GetLastError());
    if (!SetHandleInformation(write_end.h, HANDLE_FLAG_INHERIT,
                              HANDLE_FLAG_INHERIT)) {
      return fail(GetLastError());
    }
  } else {
    write_end.h =
        CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
    if (write_end.h == INVALID_HANDLE_VALUE) return fail(GetLastError());
  }

  HANDLE inherited[2] = {null_in.h, write_end.h};
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    return fail(GetLastError());
  }
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { DeleteProcThreadAttributeList(a); }
  } attr_guard{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                 inherited, sizeof inherited, nullptr,
                                 nullptr)) {
    return fail(GetLastError());
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_in.h;
  si.StartupInfo.hStdOutput = write_end.h;
  si.StartupInfo.hStdError = write_end.h;
  si.lpAttributeList = attrs;
  // Suspended until it is in its job, so that nothing it starts escapes.
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
  hideConsoleWindow(flags, si.StartupInfo);

  std::wstring app = platform::ToUtf16(cmd.Path);
  std::wstring line = platform::ToUtf16(cmdline::Build(cmd.Path, cmd.Args));
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                      nullptr, nullptr, &si.StartupInfo, &pi)) {
    return fail(GetLastError());
  }

  // An agent that runs inside a job of its own still gets a nested job on
  // Windows 8 and later; where assignment fails the child runs without one.
  HANDLE job = newKillOnCloseJob();
  if (job != nullptr && !AssignProcessToJobObject(job, pi.hProcess)) {
    CloseHandle(job);
    job = nullptr;
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);

  // The child has its copies; the parent's must go so that the pipe ends
  // when the child (and all it started) is gone.
  write_end.Close();
  null_in.Close();
  auto child =
      std::make_shared<WinChild>(pi.hProcess, pi.dwProcessId, job, cmd.Output,
                                 cmd.Output ? read_end.Release() : nullptr);
  child->BindStop(std::move(stop));
  return child;
}

int64_t CurrentPid() { return static_cast<int64_t>(GetCurrentProcessId()); }

namespace internal {

Status KilledStatus() { return Fail("exit status 1"); }

}  // namespace internal

}  // namespace quorin::process
