// Component tests of the service loop: a scripted control plane behind the
// HTTP seam, a timer the test ticks by hand, and the stand-in frpc.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "credential/store.h"
#include "platform/fs.h"
#include "platform/signals.h"
#include "runtime/runner.h"
#include "support/fake_frpc.h"
#include "support/listener.h"
#include "support/locked_writer.h"
#include "support/process_alive.h"
#include "support/scoped_env.h"
#include "support/wait.h"

namespace quorin::runtime::internal {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ProcessAlive;

constexpr char kAgent[] = "agent-1";

// A timer that fires when the test says so. A Wait call that begins after
// the n-th firing marks the loop as idle after n turns, which is how the test
// knows that a turn has finished (the loop also waits anew between turns,
// when frpc's state changes).
class FakeTimer : public Timer {
 public:
  void Reset(std::chrono::milliseconds d) override {
    std::lock_guard<std::mutex> lock(mu_);
    armed_.push_back(d);
  }
  bool Wait(std::stop_token stop) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++waits_;
    idle_after_ = fired_;
    cv_.notify_all();
    bool fired = cv_.wait(lock, stop, [&] { return ticks_ > 0; });
    if (fired) {
      --ticks_;
      ++fired_;
    }
    return fired;
  }
  void Stop() override {}

  // Lets the loop run one turn and waits until it is idle again.
  void Tick() {
    std::unique_lock<std::mutex> lock(mu_);
    int target = fired_ + ticks_ + 1;
    ++ticks_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return idle_after_ >= target; });
  }
  // Lets the loop run one turn without waiting for it.
  void Fire() {
    std::lock_guard<std::mutex> lock(mu_);
    ++ticks_;
    cv_.notify_all();
  }
  // Waits until the loop has finished its start-up.
  void AwaitIdle() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return waits_ >= 1; });
  }
  std::vector<std::chrono::milliseconds> armed() {
    std::lock_guard<std::mutex> lock(mu_);
    return armed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int waits_ = 0;
  int ticks_ = 0;
  int fired_ = 0;       // turns the loop has been let run
  int idle_after_ = 0;  // turns done when the loop last began to wait
  std::vector<std::chrono::milliseconds> armed_;
};

// The control plane: one configuration answer and one status answer, both
// changeable between turns, and everything it was sent.
class FakeControlPlane : public net::Transport {
 public:
  Result<net::Response> Do(const net::Request& req) override {
    std::unique_lock<std::mutex> lock(mu_);
    urls_.push_back(req.Method + " " + req.URL);
    if (req.Method == hang_) {
      // A control plane that never answers: only the caller's stop ends it.
      ++hung_;
      cv_.notify_all();
      cv_.wait(lock, req.Cancel, [] { return false; });
      return Fail(net::ErrorPrefix(req.Method, req.URL) + "context canceled");
    }
    if (down_) {
      return Fail(net::ErrorPrefix(req.Method, req.URL) +
                  "dial tcp 127.0.0.1:9: connect: connection refused");
    }
    if (req.Method == "GET") return net::Response{config_status_, config_, ""};
    reports_.push_back(json::parse(req.Body.value_or("")));
    return net::Response{post_status_, post_body_, ""};
  }

  void SetConfig(std::string body, int status = 200) {
    std::lock_guard<std::mutex> lock(mu_);
    config_ = std::move(body);
    config_status_ = status;
  }
  void SetDown(bool down) {
    std::lock_guard<std::mutex> lock(mu_);
    down_ = down;
  }
  // Requests with this method ("GET", "POST") hang until cancelled.
  void SetHang(std::string method) {
    std::lock_guard<std::mutex> lock(mu_);
    hang_ = std::move(method);
  }
  void AwaitHung() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return hung_ > 0; });
  }
  void SetPostAnswer(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    post_status_ = status;
    post_body_ = std::move(body);
  }
  std::vector<std::string> urls() {
    std::lock_guard<std::mutex> lock(mu_);
    return urls_;
  }
  std::vector<json> reports() {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool down_ = false;
  std::string hang_;
  int hung_ = 0;
  std::string config_ = R"({"unchanged":true,"version":0})";
  int config_status_ = 200;
  int post_status_ = 204;
  std::string post_body_;
  std::vector<std::string> urls_;
  std::vector<json> reports_;
};

struct Call {
  std::string state;
  std::string message;
  bool running;
  std::vector<TunnelInfo> tunnels;
  std::thread::id thread;
};

std::string configDoc(int64_t version, int interval, const json& tunnels,
                      const std::string& agent = kAgent) {
  json doc = {
      {"schemaVersion", 1},
      {"version", version},
      {"agentId", agent},
      {"server",
       {{"baseUrl", "https://cp.example.com"},
        {"pollIntervalSeconds", interval}}},
      {"tunnel",
       {{"serverAddr", "frps.example.com"},
        {"serverPort", 7000},
        {"authToken", "secret"},
        {"transportProtocol", "wss"}}},
      {"tunnels", tunnels},
  };
  return doc.dump();
}

json tunnelDoc(const std::string& id, const std::string& ip, int port,
               bool enabled) {
  return {{"id", id},      {"name", id},        {"domain", id + ".example.com"},
          {"localIp", ip}, {"localPort", port}, {"enabled", enabled}};
}

// The loop runs on a thread of its own in a scratch folder (the data
// directory is "data" in it) with the stand-in frpc steered from there.
class RunnerTest : public test::FakeFrpcTest {
 protected:
  void SetUp() override {
    test::FakeFrpcTest::SetUp();
    data_ = Path("data");
    credential::Saved saved{kAgent, "token-1", "http://cp.test/"};
    ASSERT_TRUE(credential::Save(data_, &saved));
    plane_ = std::make_shared<FakeControlPlane>();
    opts_.PollTimer = &timer_;
    opts_.Transport = plane_;
    // The stand-in tells no state of its own unless a test makes it: no
    // report waits for its word.
    opts_.StateWait = 0ms;
  }

  void TearDown() override { Stop(); }

  // Pids of every `frpc -c FILE` started so far.
  std::vector<int64_t> runPids() { return fake_.Pids("run"); }

  // The stand-in logs its start a moment after it was launched.
  std::vector<int64_t> awaitRunPids(size_t n) {
    return fake_.AwaitPids(n, "run");
  }

  void Start() {
    thread_ = std::thread([this] {
      run_thread_ = std::this_thread::get_id();
      result_ = internal::Run(ctx_.get_token(), data_, frpc_, &logger_, nullptr,
                              callback(), opts_);
      done_ = true;
    });
    timer_.AwaitIdle();
  }

  void Stop() {
    ctx_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  StatusCallback callback() {
    return [this](const std::string& state, const std::string& message,
                  bool running, const std::vector<TunnelInfo>& tunnels) {
      std::this_thread::sleep_for(slow_.load());
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(
          {state, message, running, tunnels, std::this_thread::get_id()});
    };
  }

  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::string lastPoll() {
    auto urls = plane_->urls();
    for (auto it = urls.rbegin(); it != urls.rend(); ++it) {
      if (it->rfind("GET ", 0) == 0) return *it;
    }
    return "";
  }
  // "state|message" of every call from index `from` on.
  std::vector<std::string> seen(size_t from = 0) {
    std::vector<std::string> out;
    auto all = calls();
    for (size_t i = from; i < all.size(); ++i) {
      out.push_back(all[i].state + "|" + all[i].message);
    }
    return out;
  }

  std::string data_;
  std::shared_ptr<FakeControlPlane> plane_;
  FakeTimer timer_;
  RunOptions opts_;
  test::LockedWriter log_;
  Logger logger_{&log_};
  std::stop_source ctx_;
  std::thread thread_;
  std::thread::id run_thread_;
  RunOutcome result_;
  std::atomic<bool> done_{false};
  std::atomic<std::chrono::milliseconds> slow_{0ms};
  std::mutex mu_;
  std::vector<Call> calls_;
};

TEST_F(RunnerTest, StartupFailuresReturnBeforeAnyCallback) {
  // No credential.
  (void)fs::Remove(credential::Path(data_));
  auto st = internal::Run(ctx_.get_token(), data_, frpc_, &logger_, nullptr,
                          callback(), opts_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Step, StartStep::kCredential);
  EXPECT_EQ(st.error().Cause.text(), "credential not found (run enroll first)");

  // No frpc beside the test program and none configured.
  credential::Saved saved{kAgent, "token-1", "http://cp.test"};
  ASSERT_TRUE(credential::Save(data_, &saved));
  {
    test::ScopedEnv no_frpc("QUORIN_FRPC_PATH", std::nullopt);
    st = internal::Run(ctx_.get_token(), data_, "", &logger_, nullptr,
                       callback(), opts_);
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Step, StartStep::kFrpc);
  EXPECT_EQ(st.error().Cause.text().rfind("frpc not found beside agent (", 0),
            0u)
      << st.error().Cause.text();

  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(plane_->urls().empty());
  EXPECT_EQ(log_.text(), "");
}

TEST_F(RunnerTest, UnreachableControlPlaneKeepsPolling) {
  plane_->SetDown(true);
  Start();
  timer_.Tick();
  Stop();
  ASSERT_TRUE(result_) << result_.error().Cause.text();

  const std::string refused =
      "dial tcp 127.0.0.1:9: connect: connection refused";
  const std::string poll_err =
      "无法连接控制台: Get "
      "\"http://cp.test/api/v1/agent/config?knownVersion=0\": " +
      refused;
  const std::string post_err =
      "状态上报失败: Post \"http://cp.test/api/v1/agent/status\": " + refused;
  EXPECT_EQ(seen(), (std::vector<std::string>{
                        "starting|正在连接控制台…", "error|" + poll_err,
                        "error|" + post_err, "error|" + poll_err,
                        "error|" + post_err}));
  std::string log = log_.text();
  EXPECT_NE(log.find("msg=\"frpc version detected\" version=0.70.0"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("msg=\"initial config apply failed\""), std::string::npos);
  EXPECT_NE(log.find("msg=\"config poll/apply failed\""), std::string::npos);
  EXPECT_NE(log.find("msg=\"status report failed\""), std::string::npos);
  // Never applied, so never started, not even by the restart step.
  EXPECT_TRUE(runPids().empty());
  EXPECT_EQ(timer_.armed(), (std::vector<std::chrono::milliseconds>{15s, 15s}));
}

TEST_F(RunnerTest, UnchangedFirstAnswer) {
  plane_->SetConfig(R"({"unchanged":true,"version":7})");
  Start();
  timer_.Tick();
  Stop();

  EXPECT_EQ(seen(1), (std::vector<std::string>(4, "error|隧道客户端未运行")));
  auto urls = plane_->urls();
  ASSERT_GE(urls.size(), 3u);
  EXPECT_EQ(urls[0], "GET http://cp.test/api/v1/agent/config?knownVersion=0");
  EXPECT_EQ(urls[2], "GET http://cp.test/api/v1/agent/config?knownVersion=7");
  auto reports = plane_->reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["configVersion"], 7);
  EXPECT_EQ(reports[0]["agent"]["applyState"], "idle");
  EXPECT_EQ(reports[0]["agent"]["tunnelClientRunning"], false);
  EXPECT_EQ(reports[0]["agent"]["tunnelClientVersion"], "0.70.0");
  EXPECT_FALSE(reports[0]["agent"].contains("lastError"));
  EXPECT_TRUE(reports[0]["tunnels"].is_null());
  EXPECT_TRUE(runPids().empty());
}

TEST_F(RunnerTest, AppliesRunsReportsAndStopsCleanly) {
  test::TestListener open;
  const int closed_port = test::ClosedPort();
  ASSERT_TRUE(open.ok() && closed_port != 0);
  plane_->SetConfig(
      configDoc(3, 30,
                {tunnelDoc("web", "127.0.0.1", open.port(), true),
                 tunnelDoc("off", "127.0.0.1", open.port(), false),
                 tunnelDoc("down", "127.0.0.1", closed_port, true)}));
  Start();

  auto all = calls();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(seen(1), (std::vector<std::string>{
                         "online|配置已生效，隧道客户端运行中",
                         "online|已连接控制台，隧道客户端运行中"}));
  EXPECT_FALSE(all[0].running);
  EXPECT_TRUE(all[0].tunnels.empty());
  EXPECT_TRUE(all[1].running);
  ASSERT_EQ(all[1].tunnels.size(), 2u);
  EXPECT_EQ(all[1].tunnels[0].Name, "web");
  EXPECT_EQ(all[1].tunnels[1].LocalAddr,
            "127.0.0.1:" + std::to_string(closed_port));
  for (const Call& c : all) EXPECT_EQ(c.thread, run_thread_);

  auto reports = plane_->reports();
  ASSERT_EQ(reports.size(), 1u);
  const json& r = reports[0];
  EXPECT_EQ(r["configVersion"], 3);
  EXPECT_EQ(r["agent"]["applyState"], "active");
  EXPECT_EQ(r["agent"]["tunnelClientRunning"], true);
  ASSERT_EQ(r["tunnels"].size(), 3u);
  const std::string open_addr = "127.0.0.1:" + std::to_string(open.port());
  EXPECT_EQ(r["tunnels"][0], json({{"id", "web"},
                                   {"connected", true},
                                   {"localReachable", true},
                                   {"message", open_addr + " reachable"}}));
  EXPECT_EQ(
      r["tunnels"][1],
      json({{"id", "off"}, {"connected", false}, {"localReachable", false}}));
  EXPECT_EQ(r["tunnels"][2]["localReachable"], false);
  const std::string down_addr = "127.0.0.1:" + std::to_string(closed_port);
  EXPECT_EQ(
      r["tunnels"][2]["message"].get<std::string>().rfind(down_addr + ": ", 0),
      0u);
  // One probe for the one enabled tunnel on the open port, without data.
  EXPECT_EQ(open.AcceptAndDrain(), "");

  EXPECT_TRUE(fs::Stat(fs::JoinPath(data_, "frpc.toml")));
  // The stand-in says nothing of its own state: it is taken at its running,
  // and no record claims what nobody said.
  EXPECT_EQ(log_.text().find("tunnel online"), std::string::npos);
  std::vector<int64_t> pids = awaitRunPids(1);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(ProcessAlive(pids[0]));

  size_t before = calls().size();
  Stop();
  ASSERT_TRUE(result_) << result_.error().Cause.text();
  EXPECT_EQ(calls().size(), before);  // no word at shutdown
  EXPECT_FALSE(ProcessAlive(pids[0]));
}

// One line of frpc's log as frpc prints it, colours and all.
std::string frpcLine(const std::string& message) {
  return "\x1b[1;34m2026-12-17 23:33:48.519 [I] [client/service.go:308] " +
         message + "\n\x1b[0m";
}

// The stand-in's control file keeps each value on one line.
std::string oneLine(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// Whether frpc serves a tunnel is frpc's word: what it says at its start and
// what it says later on its own, when the server goes and comes back.
TEST_F(RunnerTest, ConnectedIsWhatFrpcSays) {
  opts_.StateWait = 30s;  // ends as soon as frpc has said how it went
  test::TestListener open;
  const int closed_port = test::ClosedPort();
  ASSERT_TRUE(open.ok() && closed_port != 0);
  const std::string id = "[0123abcd] ";
  Put("later.txt", "");
  Control("run.output=" +
          oneLine(frpcLine("try to connect to server...") +
                  frpcLine(id + "login to server success, get run id") +
                  frpcLine(id + "[a] start proxy success") +
                  frpcLine(id + "[b] start error: router config conflict")) +
          "\nrun.follow=" + Path("later.txt") + "\n");
  plane_->SetConfig(configDoc(3, 30,
                              {tunnelDoc("a", "127.0.0.1", open.port(), true),
                               tunnelDoc("b", "127.0.0.1", closed_port, true),
                               tunnelDoc("c", "127.0.0.1", 9, false)}));
  // Appended in place: the stand-in has the file open while it follows it,
  // and Windows would not let a new file take the name.
  auto later = [&](const std::string& text) {
    std::ofstream(Path("later.txt"), std::ios::binary | std::ios::app) << text;
  };
  auto logged = [&](const std::string& record) {
    return log_.text().find(record) != std::string::npos;
  };
  auto connected = [&](size_t report) {
    std::string out;
    const json r = plane_->reports().at(report);
    for (const json& t : r["tunnels"]) {
      out += t["connected"].get<bool>() ? '1' : '0';
    }
    return out;
  };
  const std::string open_addr = "127.0.0.1:" + std::to_string(open.port());
  const std::string down_addr = "127.0.0.1:" + std::to_string(closed_port);

  Start();
  plane_->SetConfig(R"({"unchanged":true,"version":3})");
  EXPECT_EQ(connected(0), "100");
  EXPECT_TRUE(logged("msg=\"config applied\" version=3 tunnels=2\n"));
  EXPECT_TRUE(logged("msg=\"tunnel configured\" name=a domain=a.example.com "
                     "local=" + open_addr + "\n"));
  EXPECT_TRUE(logged("msg=\"tunnel online\" name=a domain=a.example.com\n"));
  EXPECT_TRUE(logged(
      "msg=\"tunnel offline\" name=b reason=\"router config conflict\"\n"));
  EXPECT_TRUE(logged("msg=\"local service unreachable\" name=b message=\"" +
                     down_addr + ": "));
  EXPECT_EQ(seen().back(), "degraded|隧道未连接: b");
  auto status = ReadStatusFile(data_);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->Frpc.Server, "logged in");
  ASSERT_EQ(status->Tunnels.size(), 3u);
  EXPECT_EQ(status->Tunnels[0].State, "online");
  EXPECT_EQ(status->Tunnels[1].Reason, "router config conflict");
  EXPECT_EQ(status->Tunnels[2].State, "disabled");

  // The server goes away: told between turns, with frpc's reason.
  later(frpcLine(id + "try to connect to server...") +
        frpcLine(id + "connect to server error: dial tcp 127.0.0.1:7000: "
                      "connect: connection refused"));
  EXPECT_TRUE(test::WaitFor([&] {
    return logged("msg=\"tunnel offline\" name=a reason=\"frpc not logged in: "
                  "dial tcp 127.0.0.1:7000: connect: connection refused\"\n");
  }));
  EXPECT_TRUE(
      test::WaitFor([&] { return seen().back() == "degraded|隧道未连接: a, b"; }));
  EXPECT_TRUE(test::WaitFor([&] {
    auto s = ReadStatusFile(data_);
    return s && s->Frpc.Server == "not logged in" &&
           s->Frpc.Error.ends_with("connection refused");
  }));
  timer_.Tick();
  EXPECT_EQ(connected(1), "000");

  // It comes back: each tunnel is online again, told once.
  later(frpcLine(id + "try to connect to server...") +
        frpcLine(id + "login to server success, get run id") +
        frpcLine(id + "[b] start proxy success") +
        frpcLine(id + "[a] start proxy success"));
  EXPECT_TRUE(test::WaitFor([&] {
    return logged("msg=\"tunnel online\" name=b domain=b.example.com\n");
  }));
  timer_.Tick();
  EXPECT_EQ(connected(2), "110");
  EXPECT_EQ(seen().back(), "online|已连接控制台，隧道客户端运行中");
  std::string text = log_.text();
  size_t onlines = 0;
  for (size_t at = 0; (at = text.find("\"tunnel online\" name=a", at)) !=
                      std::string::npos;
       ++at) {
    ++onlines;
  }
  EXPECT_EQ(onlines, 2u) << text;

  Stop();
  EXPECT_TRUE(logged("msg=\"agent stopping\"\n"));
  status = ReadStatusFile(data_);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->StoppedAt.empty());
  EXPECT_FALSE(status->Frpc.Running);
}

TEST_F(RunnerTest, ForeignAgentIdIsRefusedAndFrpcKeepsRunning) {
  plane_->SetConfig(configDoc(1, 30, json::array()));
  Start();
  plane_->SetConfig(configDoc(2, 30, json::array(), "agent-2"));
  size_t mark = calls().size();
  timer_.Tick();
  timer_.Tick();
  EXPECT_EQ(seen(mark), (std::vector<std::string>{
                            "error|配置校验失败: config agentId mismatch",
                            "online|已连接控制台，隧道客户端运行中",
                            "error|配置校验失败: config agentId mismatch",
                            "online|已连接控制台，隧道客户端运行中"}));
  EXPECT_EQ(plane_->reports().back()["agent"]["applyState"], "active");
  // A document that fails its checks is a configuration that failed, told
  // to the control plane; frpc runs on what it ran on.
  plane_->SetConfig(configDoc(2, 30, json::array(), ""));
  mark = calls().size();
  timer_.Tick();
  EXPECT_EQ(seen(mark)[0], "error|应用隧道配置失败: agentId: invalid length");
  const json agent = plane_->reports().back()["agent"];
  EXPECT_EQ(agent["applyState"], "failed");
  EXPECT_EQ(agent["lastError"], "agentId: invalid length");
  EXPECT_EQ(plane_->reports().back()["configVersion"], 1);

  EXPECT_NE(lastPoll().find("knownVersion=1"), std::string::npos);
  EXPECT_EQ(awaitRunPids(1).size(), 1u);
}

// Failures whose cause only the user can mend get a hint, once per run, after
// the record of each failure.
TEST_F(RunnerTest, HintsOncePerRun) {
  auto count = [&](std::string_view text) {
    size_t n = 0;
    const std::string log = log_.text();
    for (size_t at = 0; (at = log.find(text, at)) != std::string::npos; ++at) {
      ++n;
    }
    return n;
  };
  // The control plane no longer takes the credential.
  plane_->SetConfig("{}", 401);
  Start();
  timer_.Tick();
  EXPECT_EQ(count("config poll unauthorized"), 2u);
  EXPECT_EQ(count("msg=\"the control plane no longer accepts this agent's "
                  "credential: enroll again with a new token\"\n"),
            1u);
  Stop();

  // A program that is not frpc.
  Control("verify.output=json: unknown field \"proxies\"\nverify.exit=1\n");
  plane_->SetConfig(configDoc(1, 30, json::array()));
  ctx_ = std::stop_source();
  Start();
  timer_.Tick();
  EXPECT_EQ(count("frpc verify: exit status 1: json: unknown field"), 2u);
  EXPECT_EQ(count(" does not look like frpc (is it frps?)"), 1u);
}

TEST_F(RunnerTest, MissingExplicitProgramIsToldOnce) {
  const std::string missing = Path("no-frpc");
  struct Case {
    std::string option;
    std::string env;
    std::string want;
  } cases[] = {
      {missing, "", "frpc not found at " + missing + " (from --frpc)"},
      {"", missing, "frpc not found at " + missing + " (from QUORIN_FRPC_PATH)"},
      {"\"" + missing + "\"", "",
       "(from --frpc); the tunnels stay down until it exists (remove the "
       "quotes around the path)"},
      {frpc_, missing, ""},  // the option names one that is there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option + " " + c.env);
    test::LockedWriter log;
    Logger logger(&log);
    test::ScopedEnv env("QUORIN_FRPC_PATH", c.env);
    std::stop_source stop;
    stop.request_stop();  // start-up only
    ASSERT_TRUE(internal::Run(stop.get_token(), data_, c.option, &logger,
                              nullptr, nullptr, opts_));
    if (c.want.empty()) {
      EXPECT_EQ(log.text().find("frpc not found"), std::string::npos);
    } else {
      // As the record writes it: a Windows path's backslashes escaped.
      std::string want = LogValueText(c.want + " ");
      want = want.substr(1, want.size() - 3);
      EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
    }
  }
}

TEST_F(RunnerTest, RejectedConfigKeepsRunningConfigAndFrpc) {
  plane_->SetConfig(
      configDoc(1, 30, json::array({tunnelDoc("one", "127.0.0.1", 81, true)})));
  Start();
  // The next apply replaces this stand-in; under load it could be killed
  // before it has logged its start.
  ASSERT_EQ(awaitRunPids(1).size(), 1u);
  const std::string v1 = Content("data/frpc.toml");
  plane_->SetConfig(
      configDoc(2, 30, json::array({tunnelDoc("two", "127.0.0.1", 82, true)})));
  timer_.Tick();
  ASSERT_EQ(awaitRunPids(2).size(), 2u) << ::testing::PrintToString(seen());
  const int64_t frpc_pid = runPids().back();
  const std::string v2 = Content("data/frpc.toml");

  Control("verify.exit=1\nverify.output=line one\\nline two\n");
  plane_->SetConfig(configDoc(
      3, 30, json::array({tunnelDoc("three", "127.0.0.1", 83, true)})));
  size_t mark = calls().size();
  timer_.Tick();

  auto all = calls();
  ASSERT_EQ(all.size(), mark + 2);
  EXPECT_EQ(all[mark].state, "error");
  EXPECT_EQ(all[mark].message,
            "应用隧道配置失败: validate pending frpc config: frpc verify: exit "
            "status 1: line one");
  // The list already shows the configuration that failed.
  ASSERT_EQ(all[mark].tunnels.size(), 1u);
  EXPECT_EQ(all[mark].tunnels[0].Name, "three");
  EXPECT_EQ(all[mark + 1].state + "|" + all[mark + 1].message,
            "online|已连接控制台，隧道客户端运行中");

  const json r = plane_->reports().back();
  EXPECT_EQ(r["configVersion"], 2);
  EXPECT_EQ(r["agent"]["applyState"], "failed");
  EXPECT_EQ(r["agent"]["lastError"],
            "validate pending frpc config: frpc verify: exit status 1: "
            "line one\nline two");
  // The report still describes what runs.
  EXPECT_EQ(r["tunnels"][0]["id"], "two");

  // A later restart of frpc runs what runs now, not the older backup.
  EXPECT_EQ(Content("data/frpc.toml"), v2);
  EXPECT_EQ(Content("data/frpc.toml.bak"), v1);
  EXPECT_EQ(log_.text().find("restored previous frpc config"),
            std::string::npos);
  EXPECT_EQ(runPids().back(), frpc_pid);
  EXPECT_TRUE(ProcessAlive(frpc_pid));
  EXPECT_NE(lastPoll().find("knownVersion=2"), std::string::npos);
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

// A configuration that frpc keeps rejecting is tried and logged once per
// turn, and the files frpc runs on stay as they are.
TEST_F(RunnerTest, ConfigRejectedEveryTurnIsTriedOncePerTurn) {
  plane_->SetConfig(
      configDoc(1, 30, json::array({tunnelDoc("one", "127.0.0.1", 81, true)})));
  Start();
  const std::string v1 = Content("data/frpc.toml");
  plane_->SetConfig(
      configDoc(2, 30, json::array({tunnelDoc("two", "127.0.0.1", 82, true)})));
  timer_.Tick();
  const std::string v2 = Content("data/frpc.toml");

  Control("verify.exit=1\n");
  plane_->SetConfig(configDoc(
      3, 30, json::array({tunnelDoc("three", "127.0.0.1", 83, true)})));
  const size_t verifies = fake_.Pids("verify").size();
  for (int i = 0; i < 3; ++i) timer_.Tick();

  EXPECT_EQ(fake_.Pids("verify").size() - verifies, 3u);
  const std::string log = log_.text();
  EXPECT_EQ(countOf(log, "msg=\"config poll/apply failed\""), 3u) << log;
  EXPECT_EQ(countOf(log, "restored previous frpc config"), 0u) << log;
  EXPECT_EQ(Content("data/frpc.toml"), v2);
  EXPECT_EQ(Content("data/frpc.toml.bak"), v1);
  EXPECT_NE(lastPoll().find("knownVersion=2"), std::string::npos);
}

TEST_F(RunnerTest, NewIntervalGovernsTheWaitAfterTheNextTurn) {
  plane_->SetConfig(configDoc(1, 7, json::array()));
  Start();
  timer_.Tick();
  plane_->SetConfig(configDoc(2, 9, json::array()));
  timer_.Tick();  // applies 9 s, but this turn was already timed with 7 s
  plane_->SetConfig(R"({"unchanged":true,"version":2})");
  timer_.Tick();
  EXPECT_EQ(timer_.armed(),
            (std::vector<std::chrono::milliseconds>{15s, 7s, 7s, 9s}));
}

TEST_F(RunnerTest, FailedPostIsDegradedWhileFrpcRuns) {
  plane_->SetPostAnswer(500, "  oops \n");
  Start();  // nothing applied: frpc is not running
  plane_->SetConfig(configDoc(1, 30, json::array()));
  timer_.Tick();
  EXPECT_EQ(seen(1),
            (std::vector<std::string>{
                "error|隧道客户端未运行",
                "error|状态上报失败: status report: HTTP 500: oops",
                "online|配置已生效，隧道客户端运行中",
                "degraded|状态上报失败: status report: HTTP 500: oops"}));
  EXPECT_NE(log_.text().find("level=WARN msg=\"status report failed\" "
                             "err=\"status report: HTTP 500: oops\""),
            std::string::npos)
      << log_.text();
}

TEST_F(RunnerTest, UptimeDropsTheFraction) {
  std::atomic<int> calls_to_now{0};
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
  opts_.Now = [&] { return calls_to_now++ == 0 ? t0 : t0 + 59900ms; };
  Start();
  Stop();  // before the clock goes out of scope
  EXPECT_EQ(plane_->reports().at(0)["agent"]["uptimeSeconds"], 59);
}

TEST_F(RunnerTest, SignalDuringATurnEndsRunSilently) {
  plane_->SetConfig(configDoc(1, 30, json::array()));
  Start();
  ASSERT_EQ(awaitRunPids(1).size(), 1u);
  plane_->SetConfig(R"({"unchanged":true,"version":1})");
  const size_t reports = plane_->reports().size();
  slow_ = 300ms;
  timer_.Fire();
  std::this_thread::sleep_for(100ms);  // inside the turn's first callback
  size_t during = calls().size();
  signals::internal::Deliver(signals::Signal::kInterrupt, 0ms);
  thread_.join();
  ASSERT_TRUE(result_);
  // The callback under way ends; the rest of the turn (its report and the
  // report's callback) does not happen.
  EXPECT_EQ(calls().size(), during + 1);
  EXPECT_EQ(plane_->reports().size(), reports);
  ASSERT_EQ(awaitRunPids(1).size(), 1u);
  EXPECT_FALSE(ProcessAlive(runPids()[0]));
}

// Shutdown cuts a hung step short: Run returns, nothing more is posted,
// and nothing is logged or told about the errors the shutdown itself caused.
class ShutdownTest : public RunnerTest {
 protected:
  void ExpectQuietShutdown() {
    const size_t reports = plane_->reports().size();
    const size_t told = calls().size();
    Stop();
    ASSERT_TRUE(result_) << result_.error().Cause.text();
    EXPECT_EQ(plane_->reports().size(), reports);
    EXPECT_EQ(calls().size(), told);
    EXPECT_EQ(log_.text().find("level=WARN"), std::string::npos)
        << log_.text();
    for (int64_t pid : runPids()) EXPECT_FALSE(ProcessAlive(pid)) << pid;
  }
};

TEST_F(ShutdownTest, DuringAHungPoll) {
  plane_->SetHang("GET");
  thread_ = std::thread([this] {
    result_ = internal::Run(ctx_.get_token(), data_, frpc_, &logger_, nullptr,
                            callback(), opts_);
  });
  plane_->AwaitHung();
  ExpectQuietShutdown();
}

TEST_F(ShutdownTest, DuringAHungPost) {
  plane_->SetConfig(configDoc(1, 30, json::array()));
  Start();
  plane_->SetHang("POST");
  timer_.Fire();
  plane_->AwaitHung();
  ExpectQuietShutdown();
}

TEST_F(ShutdownTest, DuringAHungVerify) {
  plane_->SetConfig(configDoc(1, 30, json::array()));
  Start();
  const std::string v1 = Content("data/frpc.toml");
  Control("verify.delay_ms=forever\n");
  plane_->SetConfig(configDoc(
      2, 30, json::array({tunnelDoc("two", "127.0.0.1", 82, true)})));
  const size_t verifies = fake_.Pids("verify").size();
  timer_.Fire();
  // The verification of the new document, not the first one's.
  std::vector<int64_t> pids = fake_.AwaitPids(verifies + 1, "verify");
  ASSERT_GT(pids.size(), verifies);
  const int64_t verify_pid = pids.back();
  ExpectQuietShutdown();
  EXPECT_FALSE(ProcessAlive(verify_pid));
  EXPECT_EQ(Content("data/frpc.toml"), v1);
}

TEST_F(RunnerTest, RestartsFrpcOnlyWhenItsTimeHasCome) {
  std::atomic<int64_t> skew_s{0};
  opts_.Manager.Now = [&] {
    return std::chrono::steady_clock::now() +
           std::chrono::seconds(skew_s.load());
  };
  Control("run.exit_after_ms=50\nrun.exit=3\n");
  plane_->SetConfig(configDoc(1, 30, json::array()));
  Start();
  // Wait for the exit to be noticed and a restart scheduled 5 s later.
  test::WaitFor([&] {
    return log_.text().find("frpc restart scheduled") != std::string::npos;
  });
  ASSERT_NE(
      log_.text().find("msg=\"frpc restart scheduled\" after=5s failures=1"),
      std::string::npos)
      << log_.text();
  Control("");
  plane_->SetConfig(R"({"unchanged":true,"version":1})");
  timer_.Tick();
  EXPECT_EQ(seen().back(), "error|隧道客户端未运行");  // too early
  skew_s = 6;
  timer_.Tick();
  ASSERT_EQ(awaitRunPids(2).size(), 2u);
  EXPECT_EQ(seen().back(), "online|已连接控制台，隧道客户端运行中");
  const int64_t pid = runPids().back();
  Stop();
  EXPECT_FALSE(ProcessAlive(pid));
}

}  // namespace
}  // namespace quorin::runtime::internal
