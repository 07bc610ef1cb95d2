#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/console.h"
#include "platform/console_internal.h"
#include "platform/os_error.h"
#include "platform/write_all_posix.h"

namespace quorin::console {
namespace {

class FdWriter : public Writer {
 public:
  FdWriter(int fd, const char* name) : fd_(fd), name_(name) {}

  Status Write(std::string_view data) override {
    if (int err = platform::WriteAll(fd_, data); err != 0) {
      return Fail(platform::PathError("write", name_, err));
    }
    return {};
  }

 private:
  int fd_;
  const char* name_;
};

void onBrokenPipe(int) {}

}  // namespace

namespace internal {

Writer* RawStdout() {
  // Never destroyed: a thread may still be writing when the process ends.
  static FdWriter* w = new FdWriter(STDOUT_FILENO, "/dev/stdout");
  return w;
}

Writer* RawStderr() {
  // Never destroyed: a thread may still be writing when the process ends.
  static FdWriter* w = new FdWriter(STDERR_FILENO, "/dev/stderr");
  return w;
}

}  // namespace internal

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

bool StdoutIsStderr() {
  struct stat out, err;
  if (::fstat(STDOUT_FILENO, &out) != 0 || ::fstat(STDERR_FILENO, &err) != 0) {
    return false;
  }
  return out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

void EnableColours() {}  // terminals interpret the sequences themselves

void IgnoreBrokenPipe() {
  // A handler that does nothing rather than SIG_IGN: an ignored signal stays
  // ignored across exec, and child programs should get the default back.
  struct sigaction sa = {};
  sa.sa_handler = onBrokenPipe;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace quorin::console
