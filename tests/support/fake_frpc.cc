// The stand-in's control file and invocation log, and the fixture built on
// them; the same on every system.
#include "support/fake_frpc.h"

#include <charconv>

#include "platform/fs.h"
#include "support/wait.h"

namespace quorin::test {
namespace {

// Splits one log line at its tabs.
std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  for (;;) {
    size_t tab = line.find('\t');
    out.emplace_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return out;
    line.remove_prefix(tab + 1);
  }
}

}  // namespace

FakeFrpc::FakeFrpc(const std::string& dir)
    : control_(fs::JoinPath(dir, "frpc-control.txt")),
      log_(fs::JoinPath(dir, "frpc-calls.log")),
      env_("QUORIN_FAKE_FRPC_CONTROL", control_) {
  Control("");
}

void FakeFrpc::Control(const std::string& lines) const {
  // A stand-in may be starting as the test changes the control: it must
  // read the old file or the new one, whole. A rename gives that; on
  // Windows it fails while a reader has the file open, so it is retried.
  const std::string text = "log=" + log_ + "\n" + lines;
  Status st;
  ASSERT_TRUE(WaitFor([&] {
    st = fs::WriteFileAtomic(control_, text, 0600);
    return st.has_value();
  })) << st.error().text();
}

std::vector<FakeFrpcCall> FakeFrpc::Calls() const {
  std::string text = fs::ReadFile(log_).value_or("");
  std::vector<FakeFrpcCall> calls;
  std::string_view rest = text;
  // A line still being written has no line feed yet.
  for (size_t end; (end = rest.find('\n')) != std::string_view::npos;
       rest.remove_prefix(end + 1)) {
    std::vector<std::string> f = Fields(rest.substr(0, end));
    FakeFrpcCall call;
    if (f.size() < 2 ||
        std::from_chars(f[1].data(), f[1].data() + f[1].size(), call.pid).ec !=
            std::errc()) {
      continue;
    }
    call.mode = f[0];
    call.args.assign(f.begin() + 2, f.end());
    calls.push_back(std::move(call));
  }
  return calls;
}

std::vector<int64_t> FakeFrpc::Pids(std::string_view mode) const {
  std::vector<int64_t> pids;
  for (const FakeFrpcCall& c : Calls()) {
    if (mode.empty() || c.mode == mode) pids.push_back(c.pid);
  }
  return pids;
}

std::vector<int64_t> FakeFrpc::AwaitPids(size_t n,
                                         std::string_view mode) const {
  std::vector<int64_t> pids;
  WaitFor([&] {
    pids = Pids(mode);
    return pids.size() >= n;
  });
  return pids;
}

void FakeFrpcTest::SetUp() {
  ASSERT_TRUE(fs::Stat(frpc_)) << "stand-in frpc not built: " << frpc_;
}

std::string FakeFrpcTest::Path(const std::string& name) const {
  return fs::JoinPath(tmp_.path(), name);
}

void FakeFrpcTest::Put(const std::string& name, const std::string& text) {
  ASSERT_TRUE(fs::WriteFile(Path(name), text, 0600));
}

std::string FakeFrpcTest::Content(const std::string& name) const {
  return fs::ReadFile(Path(name)).value_or("<absent>");
}

}  // namespace quorin::test
