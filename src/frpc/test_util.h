// Helpers shared by the frpc tests: a thread-safe capture writer, bounded
// polling, log records without their time field, and a scratch directory
// with the stand-in frpc program steered by a control file.
#ifndef QUORIN_FRPC_TEST_UTIL_H_
#define QUORIN_FRPC_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/writer.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace quorin::frpc::test {

// Collects writes from any thread.
class LockedWriter : public Writer {
 public:
  Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return {};
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Polls `done` until it holds; false after a generous bound, so a broken
// test fails instead of hanging.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Drops the leading "time=... " of every record.
inline std::string StripTimes(std::string_view records) {
  std::string out;
  while (!records.empty()) {
    size_t end = records.find('\n');
    std::string_view line = records.substr(0, end);
    records.remove_prefix(end == std::string_view::npos ? records.size()
                                                        : end + 1);
    if (line.starts_with("time=")) {
      size_t sp = line.find(' ');
      line.remove_prefix(sp == std::string_view::npos ? line.size() : sp + 1);
    }
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

// The stand-in frpc built beside the tests (tests/fakes in the build tree).
inline std::string FakeFrpcPath() {
  std::string exe = env::ExecutablePath().value();
  std::string name = std::string(env::OsName()) == "windows" ? "frpc.exe" : "frpc";
  return fs::JoinPath(fs::DirName(exe), "../../tests/fakes/" + name);
}

// A fresh scratch directory, removed afterwards, and the stand-in's control
// file, which every child started meanwhile reads.
class FakeFrpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> serial{0};
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("quorin-frpc-test-" + std::to_string(serial++) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir);
    dir_ = dir.string();
    frpc_ = FakeFrpcPath();
    ASSERT_TRUE(fs::Stat(frpc_)) << "stand-in frpc not built: " << frpc_;
    control_ = Path("control.txt");
    Control("");
    ASSERT_TRUE(env::Set("QUORIN_FAKE_FRPC_CONTROL", control_));
  }

  void TearDown() override {
    (void)env::Unset("QUORIN_FAKE_FRPC_CONTROL");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Path(const std::string& name) const {
    return fs::JoinPath(dir_, name);
  }

  // Writes `key=value` lines for the stand-in.
  void Control(const std::string& lines) {
    ASSERT_TRUE(fs::WriteFile(control_, lines, 0600));
  }

  void Put(const std::string& name, const std::string& text) {
    ASSERT_TRUE(fs::WriteFile(Path(name), text, 0600));
  }

  // The file's content, or "<absent>".
  std::string Content(const std::string& name) const {
    Result<std::string> text = fs::ReadFile(Path(name));
    return text ? *text : "<absent>";
  }

  std::string dir_;
  std::string frpc_;
  std::string control_;
};

}  // namespace quorin::frpc::test

#endif  // QUORIN_FRPC_TEST_UTIL_H_
