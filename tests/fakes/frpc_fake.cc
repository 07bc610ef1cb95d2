// TEST DOUBLE: a stand-in for the frp tunnel client `frpc`, built as `frpc`
// (frpc.exe on Windows) for the agent's tests. It is not frpc and serves no
// tunnels. It accepts frpc's three command lines:
//
//   frpc -v               prints "0.70.0\n", exits 0
//   frpc verify -c FILE   parses FILE as TOML 1.0 and checks a few rules that
//                         real frpc enforces; prints ONE line on stdout:
//                         "frpc: the configuration file FILE syntax is ok"
//                         (exit 0) or the reason (exit 1)
//   frpc -c FILE          checks FILE the same way (on failure: the reason,
//                         exit 1), then runs until killed
//
// and one of its own, `frpc linger`: runs until killed (the child that
// `spawn` starts). Anything else prints an error on stderr and exits 1.
//
// Steering. The environment variable QUORIN_FAKE_FRPC_CONTROL may name a
// control file of `key=value` lines; without it, a file frpc-control.txt
// beside the program is one (a service gets none of the test's environment). Blank lines and lines starting with '#'
// are skipped; a value runs to the end of its line and is taken as it is
// (Windows paths included), except that `output` knows the escapes \n, \r,
// \t and \\. A key applies to every mode, or to one mode when prefixed with
// it: `version.`, `verify.` or `run.`; the prefixed key wins. Keys, in the
// order in which they act:
//
//   stamp=PATH        write the wall-clock time at which main began to PATH
//                     (created fresh): nanoseconds since the Unix epoch in
//                     decimal and a line feed, for timing the agent from
//                     outside (e.g. `verify.stamp`)
//   log=PATH          append one line per invocation to PATH, fields separated
//                     by tabs: mode (version, verify, run, other), process id,
//                     then each argument
//   spawn=1           start `frpc linger` as a child of this one that keeps
//                     its standard output and standard error (the output
//                     pipe of whoever started this one) and runs until
//                     killed: the background helper of a wrapper. The log
//                     gets its line ("linger", its process id, "linger")
//                     from this one, at once, so that a test knows of it
//                     even when it is killed before it gets going
//   ignore_sigterm=1  ignore SIGTERM (on POSIX)
//   delay_ms=N        sleep N milliseconds first; `forever` hangs
//   read_stdin=1      read standard input to its end, print "stdin: N bytes\n"
//   echo_argv=1       print "[ARG]\n" for each argument after the program name
//   chatter=N         print N lines "out I"/"err I", alternating between
//                     stdout and stderr (I from 0), flushing each one
//   output_bytes=N    print N bytes "0123456789" repeated on stdout
//   output=TEXT       version: print TEXT instead of "0.70.0\n";
//                     verify: print TEXT instead of the verdict line;
//                     run: print TEXT at start-up (nothing by default)
//   exit=N            version, verify: exit with N instead of the usual status
//                     (verify still prints its verdict unless `output` is set);
//                     run: the status for exit_after_ms
//   exit_after_ms=N   run: exit after N milliseconds instead of running until
//                     killed
//   follow=PATH       run: instead of sleeping, print whatever is appended to
//                     PATH (looked at every 20 ms) until killed, so a test
//                     can make it speak as the run goes on
#include <toml++/toml.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>
#else
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
std::string Narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1)
    WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}
std::wstring Widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  return w;
}
FILE* OpenFile(const std::string& path, const char* mode) {
  return _wfopen(Widen(path).c_str(), Widen(mode).c_str());
}
std::optional<std::string> GetEnv(const char* name) {
  const wchar_t* v = _wgetenv(Widen(name).c_str());
  if (v == nullptr) return std::nullopt;
  return Narrow(v);
}
long Pid() { return static_cast<long>(GetCurrentProcessId()); }
#else
FILE* OpenFile(const std::string& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}
std::optional<std::string> GetEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}
long Pid() { return static_cast<long>(getpid()); }
#endif

// UTF-8 arguments, program name included.
std::vector<std::string> Arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(Narrow(w[i]));
  LocalFree(w);
  return out;
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

std::optional<std::string> ReadFile(const std::string& path) {
  FILE* f = OpenFile(path, "rb");
  if (f == nullptr) return std::nullopt;
  std::string data;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  std::fclose(f);
  return data;
}

void Print(FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

std::string Unescape(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out.push_back(v[i]);
      continue;
    }
    char c = v[++i];
    out.push_back(c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c);
  }
  return out;
}

class Control {
 public:
  Control(std::map<std::string, std::string> values, std::string mode)
      : values_(std::move(values)), mode_(std::move(mode)) {}

  std::optional<std::string> Get(const std::string& key) const {
    auto it = values_.find(mode_ + "." + key);
    if (it == values_.end()) it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  long long Int(const std::string& key, long long fallback) const {
    auto v = Get(key);
    return v ? std::atoll(v->c_str()) : fallback;
  }
  bool On(const std::string& key) const { return Int(key, 0) != 0; }

 private:
  std::map<std::string, std::string> values_;
  std::string mode_;
};

// The program's own path, for the control file beside it.
std::string SelfPath() {
#ifdef _WIN32
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  return n == 0 || n == 32768 ? "" : Narrow(std::wstring(buf, n).c_str());
#else
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  return n <= 0 ? "" : std::string(buf, static_cast<size_t>(n));
#endif
}

std::optional<std::string> ControlPath() {
  auto path = GetEnv("QUORIN_FAKE_FRPC_CONTROL");
  if (path && !path->empty()) return path;
  // A service gets no environment of the test's: the file beside the
  // program steers it then.
  std::string self = SelfPath();
  size_t slash = self.find_last_of("/\\");
  if (slash == std::string::npos) return std::nullopt;
  std::string beside = self.substr(0, slash + 1) + "frpc-control.txt";
  if (FILE* f = OpenFile(beside, "rb")) {
    std::fclose(f);
    return beside;
  }
  return std::nullopt;
}

std::map<std::string, std::string> LoadControl() {
  std::map<std::string, std::string> values;
  auto path = ControlPath();
  if (!path) return values;
  auto text = ReadFile(*path);
  if (!text) {
    Print(stderr, "fake frpc: cannot read control file " + *path + "\n");
    std::exit(2);
  }
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    bool text = key == "output" || key.ends_with(".output");
    values[key] = text ? Unescape(value) : value;
  }
  return values;
}

void SleepMs(long long ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void SleepForever() {
  for (;;) SleepMs(60 * 1000);
}

// Starts `frpc linger` with this program's standard streams, and leaves it
// running; its process id, or 0 when it could not be started.
long SpawnLinger() {
  const std::string self = SelfPath();
  if (self.empty()) return 0;
#ifdef _WIN32
  std::wstring app = Widen(self);
  std::wstring line = L"\"" + app + L"\" linger";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError}) {
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    return 0;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<long>(pi.dwProcessId);
#else
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execl(self.c_str(), self.c_str(), "linger", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid > 0 ? static_cast<long>(pid) : 0;
#endif
}

[[noreturn]] void Follow(const std::string& path) {
  size_t done = 0;
  for (;;) {
    if (auto text = ReadFile(path); text && text->size() > done) {
      Print(stdout, text->substr(done));
      done = text->size();
    }
    SleepMs(20);
  }
}

// The checks that real frpc applies and that the agent's tests rely on.
// Returns the reason for a rejection, or nullopt when the file is accepted.
std::optional<std::string> CheckConfig(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return "open " + path + ": no such file or directory";
  toml::table doc;
  try {
    doc = toml::parse(*text, path);
  } catch (const toml::parse_error& e) {
    std::string msg = "toml: line " + std::to_string(e.source().begin.line) +
                      ": " + std::string(e.description());
    for (char& c : msg) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    return msg;
  }
  auto addr = doc["serverAddr"].value<std::string>();
  if (!addr || addr->empty()) return std::string("serverAddr is required");
  if (auto proto = doc["transport"]["protocol"].value<std::string>()) {
    static const std::set<std::string> kProtocols = {"tcp", "kcp", "quic",
                                                     "websocket", "wss"};
    if (!kProtocols.count(*proto)) {
      return std::string(
          "invalid transport.protocol, optional values are tcp, kcp, quic, "
          "websocket and wss");
    }
  }
  std::set<std::string> names;
  if (const toml::array* proxies = doc["proxies"].as_array()) {
    for (const toml::node& node : *proxies) {
      const toml::table* proxy = node.as_table();
      if (proxy == nullptr) return std::string("proxies must be tables");
      auto name = (*proxy)["name"].value<std::string>();
      if (!name || name->empty()) return std::string("proxy name is empty");
      if (!names.insert(*name).second) {
        return "proxy name [" + *name + "] is duplicated";
      }
      const toml::array* domains = (*proxy)["customDomains"].as_array();
      if (domains == nullptr || domains->empty()) {
        return "proxy [" + *name +
               "]: custom domains and subdomain should set at least one of "
               "them";
      }
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // First, so that a stamp leaves out as little of this program as it can.
  const auto started = std::chrono::system_clock::now();
#ifdef _WIN32
  // Like real frpc, write bare line feeds.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  std::vector<std::string> args = Arguments(argc, argv);
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1),
                                args.end());

  std::string mode = "other";
  std::string file;
  if (rest.size() == 1 && rest[0] == "-v") {
    mode = "version";
  } else if (rest.size() == 3 && rest[0] == "verify" && rest[1] == "-c") {
    mode = "verify";
    file = rest[2];
  } else if (rest.size() == 2 && rest[0] == "-c") {
    mode = "run";
    file = rest[1];
  } else if (rest.size() == 1 && rest[0] == "linger") {
    SleepForever();  // its parent logged it
  }
  Control ctl(LoadControl(), mode);

  if (auto stamp = ctl.Get("stamp")) {
    const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             started.time_since_epoch())
                             .count();
    if (FILE* f = OpenFile(*stamp, "wb")) {
      Print(f, std::to_string(ns) + "\n");
      std::fclose(f);
    }
  }
  auto log_line = [&ctl](const std::string& line) {
    auto log = ctl.Get("log");
    if (!log) return;
    if (FILE* f = OpenFile(*log, "ab")) {
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  };
  {
    std::string line = mode + "\t" + std::to_string(Pid());
    for (const std::string& a : rest) line += "\t" + a;
    log_line(line + "\n");
  }
  if (ctl.On("spawn")) {
    long pid = SpawnLinger();
    if (pid == 0) {
      Print(stderr, "fake frpc: cannot start its lingering child\n");
      return 2;
    }
    log_line("linger\t" + std::to_string(pid) + "\tlinger\n");
  }
  if (ctl.On("ignore_sigterm")) std::signal(SIGTERM, SIG_IGN);
  if (auto delay = ctl.Get("delay_ms")) {
    if (*delay == "forever") SleepForever();
    SleepMs(std::atoll(delay->c_str()));
  }
  if (ctl.On("read_stdin")) {
    size_t total = 0;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) total += n;
    Print(stdout, "stdin: " + std::to_string(total) + " bytes\n");
  }
  if (ctl.On("echo_argv")) {
    for (const std::string& a : rest) Print(stdout, "[" + a + "]\n");
  }
  for (long long i = 0, n = ctl.Int("chatter", 0); i < n; ++i) {
    if (i % 2 == 0) {
      Print(stdout, "out " + std::to_string(i) + "\n");
    } else {
      Print(stderr, "err " + std::to_string(i) + "\n");
    }
  }
  if (long long n = ctl.Int("output_bytes", 0); n > 0) {
    std::string chunk;
    for (int i = 0; i < 6400; ++i)
      chunk.push_back(static_cast<char>('0' + i % 10));
    for (long long done = 0; done < n;) {
      size_t take =
          static_cast<size_t>(std::min<long long>(n - done, chunk.size()));
      std::fwrite(chunk.data(), 1, take, stdout);
      done += static_cast<long long>(take);
    }
    std::fflush(stdout);
  }

  if (mode == "version") {
    Print(stdout, ctl.Get("output").value_or("0.70.0\n"));
    return static_cast<int>(ctl.Int("exit", 0));
  }
  if (mode == "verify") {
    std::optional<std::string> reason = CheckConfig(file);
    std::string verdict =
        reason ? *reason + "\n"
               : "frpc: the configuration file " + file + " syntax is ok\n";
    Print(stdout, ctl.Get("output").value_or(verdict));
    return static_cast<int>(ctl.Int("exit", reason ? 1 : 0));
  }
  if (mode == "run") {
    if (std::optional<std::string> reason = CheckConfig(file)) {
      Print(stdout, *reason + "\n");
      return 1;
    }
    if (auto out = ctl.Get("output")) Print(stdout, *out);
    if (auto after = ctl.Get("exit_after_ms")) {
      SleepMs(std::atoll(after->c_str()));
      return static_cast<int>(ctl.Int("exit", 0));
    }
    if (auto follow = ctl.Get("follow")) Follow(*follow);
    SleepForever();
  }
  Print(stderr, "Error: unknown command line (this is the fake frpc)\n");
  return 1;
}
