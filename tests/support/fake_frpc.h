// The stand-in tunnel client (tests/fakes/frpc_fake.cc) as tests drive it:
// where it is, what its control file tells it, and which starts of it its
// invocation log records.
#ifndef QUORIN_TESTS_SUPPORT_FAKE_FRPC_H_
#define QUORIN_TESTS_SUPPORT_FAKE_FRPC_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorin::test {

// The stand-in built with the tests, as this build's programs name it.
std::string FakeFrpcPath();

// One start of the stand-in, as its invocation log has it.
struct FakeFrpcCall {
  std::string mode;  // "version", "verify", "run" or "other"
  int64_t pid = 0;
  std::vector<std::string> args;  // after the program name
};

// Steers every stand-in started while it lives through a control file in
// `dir`, named by QUORIN_FAKE_FRPC_CONTROL (as it was again afterwards).
// Each start is logged to a file beside it.
class FakeFrpc {
 public:
  explicit FakeFrpc(const std::string& dir);
  FakeFrpc(const FakeFrpc&) = delete;
  FakeFrpc& operator=(const FakeFrpc&) = delete;

  // Replaces the control file by `lines` (`key=value`, each ending in a line
  // feed; see frpc_fake.cc); the log stays on.
  void Control(const std::string& lines) const;

  // Every start so far, in order.
  std::vector<FakeFrpcCall> Calls() const;
  // The process ids of the starts in `mode`, or of all when it is empty.
  std::vector<int64_t> Pids(std::string_view mode = {}) const;
  // Pids(mode) once it has `n` entries, or as it is after the wait's bound.
  // A stand-in logs its start a moment after it was launched.
  std::vector<int64_t> AwaitPids(size_t n, std::string_view mode = {}) const;

 private:
  std::string control_;
  std::string log_;
  ScopedEnv env_;
};

// A scratch folder for the test's files, with the stand-in steered from it.
class FakeFrpcTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // `name` within the scratch folder, joined as the agent joins paths.
  std::string Path(const std::string& name) const;
  void Control(const std::string& lines) { fake_.Control(lines); }
  // Writes a file (mode 0600) in the scratch folder.
  void Put(const std::string& name, const std::string& text);
  // A file's content, or "<absent>".
  std::string Content(const std::string& name) const;

  TempDir tmp_;
  FakeFrpc fake_{tmp_.path()};
  const std::string frpc_ = FakeFrpcPath();
};

}  // namespace quorin::test

#endif  // QUORIN_TESTS_SUPPORT_FAKE_FRPC_H_
