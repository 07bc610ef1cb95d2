#include "enroll/enroll.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "credential/store.h"
#include "datadir/datadir.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "support/fake_transport.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace quorin::enroll {
namespace {

using test::FakeTransport;
using test::ScopedEnv;
using test::TempDir;

struct Fixture {
  std::shared_ptr<FakeTransport> fake = std::make_shared<FakeTransport>();
  internal::Options opts;
  Fixture() {
    fake->Answer(201, R"({"agentId":"agent-7","agentToken":"secret",)"
                      R"("serverBaseUrl":"https://answered.test/cp"})");
    opts.Transport = fake;
    opts.Hostname = [] { return Result<std::string>("desk-01"); };
  }
};

bool exists(const std::string& path) {
  return std::filesystem::exists(std::filesystem::u8path(path));
}

// The names in `dir`, sorted.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::u8path(dir))) {
    names.push_back(e.path().filename().string());  // ASCII names
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What a failed enrollment may leave: the directory it made sure of before
// the request, with its lock file and nothing else.
const std::vector<std::string> kOnlyTheLock = {datadir::kLockFile};

TEST(PerformTest, EnrollsAndStoresTheAnsweredCredential) {
  TempDir tmp;
  const std::string dir = tmp.Join("sub") + "/data";  // created on the way
  Fixture f;
  auto got = internal::Perform("http://typed.test/", "one-time", dir, f.opts);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->AgentID, "agent-7");
  EXPECT_EQ(got->CredentialPath, credential::Path(dir));

  ASSERT_EQ(f.fake->requests.size(), 1u);
  const net::Request& r = f.fake->requests[0];
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.URL, "http://typed.test/api/v1/agent/enroll");
  ASSERT_EQ(r.Headers.size(), 1u);
  EXPECT_EQ(r.Headers[0].Name, "Content-Type");
  EXPECT_EQ(
      *r.Body,
      std::string(R"({"enrollmentToken":"one-time","hostname":"desk-01",)") +
          R"("platform":")" + env::OsName() + R"(","arch":")" +
          env::ArchName() + R"(","agentVersion":"1.0.0"})");

  // The base URL stored is the answered one, not the one typed.
  auto saved = credential::Load(dir);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->AgentID, "agent-7");
  EXPECT_EQ(saved->AgentToken, "secret");
  EXPECT_EQ(saved->ServerBaseURL, "https://answered.test/cp");
}

TEST(PerformTest, BuildWords) {
#ifdef _WIN32
  EXPECT_STREQ(env::OsName(), "windows");
#endif
  EXPECT_THAT((std::vector<std::string>{"windows", "linux"}),
              ::testing::Contains(env::OsName()));
  EXPECT_THAT((std::vector<std::string>{"amd64", "arm64"}),
              ::testing::Contains(env::ArchName()));
}

TEST(PerformTest, MissingServerOrTokenTouchesNothing) {
  TempDir tmp;
  const std::string dir = tmp.Join("never");
  for (auto [server, token] : std::vector<std::pair<std::string, std::string>>{
           {"", "t"}, {"http://cp.test", ""}, {"", ""}}) {
    Fixture f;
    auto got = internal::Perform(server, token, dir, f.opts);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "server and token are required");
    EXPECT_TRUE(f.fake->requests.empty());
  }
  EXPECT_FALSE(exists(dir));
}

TEST(PerformTest, FailedEnrollmentWritesNoCredential) {
  struct Case {
    int status;
    std::string body, transport_error, error;
  } cases[] = {
      {500, "  internal\n", "", "enroll failed: HTTP 500: internal"},
      {200, "{}", "", "enroll failed: HTTP 200: {}"},
      {0, "", "dial tcp cp.test:80: connection refused",
       "Post \"http://cp.test/api/v1/agent/enroll\": dial tcp cp.test:80: "
       "connection refused"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string dir = tmp.Join("data");
    Fixture f;
    f.fake->answer = {c.status, c.body, ""};
    f.fake->error = c.transport_error;
    auto got = internal::Perform("http://cp.test", "t", dir, f.opts);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().text(), c.error);
    EXPECT_EQ(entries(dir), kOnlyTheLock) << c.error;
  }
  // An answer that is not JSON is the decoder's error; still no credential.
  TempDir tmp;
  Fixture f;
  f.fake->answer = {201, "<html>", ""};
  auto got = internal::Perform("http://cp.test", "t", tmp.Join("data"), f.opts);
  ASSERT_FALSE(got);
  EXPECT_EQ(entries(tmp.Join("data")), kOnlyTheLock);
}

TEST(PerformTest, UnreadableHostNameIsSentEmpty) {
  TempDir tmp;
  Fixture f;
  f.opts.Hostname = [] { return Result<std::string>(Fail("no host name")); };
  ASSERT_TRUE(internal::Perform("http://cp.test", "t", tmp.path(), f.opts));
  EXPECT_THAT(*f.fake->requests[0].Body,
              ::testing::HasSubstr(R"("hostname":"")"));
}

TEST(PerformTest, IncompleteAnswerKeepsTheEarlierCredential) {
  struct Case {
    std::string body, missing;
  } cases[] = {
      {R"({"agentToken":"t","serverBaseUrl":"u"})", "agentId"},
      {R"({"agentId":"a","serverBaseUrl":"u"})", "agentToken"},
      {R"({"agentId":"a","agentToken":"","serverBaseUrl":"u"})", "agentToken"},
      {R"({"agentId":"a","agentToken":"t"})", "serverBaseUrl"},
      {R"({"agentId":"a","agentToken":"t","serverBaseUrl":""})",
       "serverBaseUrl"},
      // The first missing member is named.
      {R"({"extra":[1]})", "agentId"},
      {R"({"agentId":"a"})", "agentToken"},
      {"null", "agentId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    TempDir tmp;
    Fixture f;
    ASSERT_TRUE(internal::Perform("http://cp.test", "t", tmp.path(), f.opts));
    const std::string before =
        fs::ReadFile(credential::Path(tmp.path())).value();
    f.fake->answer = {201, c.body, ""};
    auto got = internal::Perform("http://cp.test", "t", tmp.path(), f.opts);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "enroll failed: enrollment answer incomplete: " + c.missing +
                  " missing");
    EXPECT_EQ(fs::ReadFile(credential::Path(tmp.path())).value_or(""), before);
    EXPECT_FALSE(exists(credential::Path(tmp.path()) + ".tmp"));
  }
  // Blanks are values, as in the credential file.
  TempDir tmp;
  Fixture f;
  f.fake->answer = {
      201, R"({"agentId":" ","agentToken":" ","serverBaseUrl":" "})", ""};
  EXPECT_TRUE(internal::Perform("http://cp.test", "t", tmp.path(), f.opts));
}

#ifndef _WIN32
TEST(PerformTest, DataDirectoryOtherUsersCanWriteSendsNothing) {
  TempDir tmp;
  const std::string dir = tmp.Join("data");
  ASSERT_TRUE(fs::MakeDirs(dir, 0700));
  ASSERT_EQ(::chmod(dir.c_str(), 0770), 0);
  Fixture f;
  auto got = internal::Perform("http://cp.test", "t", dir, f.opts);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "data directory " + dir +
                " is writable by other users; run chmod 700 " + dir);
  EXPECT_TRUE(f.fake->requests.empty());
  EXPECT_FALSE(exists(credential::Path(dir)));
  EXPECT_FALSE(exists(fs::JoinPath(dir, datadir::kLockFile)));  // nothing opened
}
#endif

TEST(PerformTest, DefaultDataDirectoryFromTheEnvironment) {
  TempDir tmp;
  ScopedEnv data("QUORIN_AGENT_DATA", tmp.path());
  Fixture f;
  auto got = internal::Perform("http://cp.test", "t", "", f.opts);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->CredentialPath, tmp.Join("credential.json"));
  EXPECT_TRUE(exists(tmp.Join("credential.json")));
}

TEST(PerformTest, UnresolvableDataDirectorySendsNothing) {
  ScopedEnv data("QUORIN_AGENT_DATA", std::nullopt);
#ifdef _WIN32
  ScopedEnv app("AppData", std::nullopt);
  ScopedEnv home("USERPROFILE", std::nullopt);
#else
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
#endif
  Fixture f;
  auto got = internal::Perform("http://cp.test", "t", "", f.opts);
  ASSERT_FALSE(got);
  EXPECT_TRUE(f.fake->requests.empty());
}

// A data directory that cannot be made, or that is there but cannot be
// written to, is found out before the request spends the token.
TEST(PerformTest, DataDirectoryThatCannotBeUsedSendsNothing) {
  TempDir tmp;
  const std::string file = tmp.Join("file");
  ASSERT_TRUE(fs::WriteFile(file, "x", 0600));
  Fixture f;
  auto got = internal::Perform("http://cp.test", "t",
                               fs::JoinPath(file, "data"), f.opts);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "mkdir " + file + ": not a directory");

  // So is one whose lock file cannot be opened (a directory in its place
  // here; a directory without write permission does the same on Linux).
  const std::string dir = tmp.Join("data");
  ASSERT_TRUE(fs::MakeDirs(fs::JoinPath(dir, datadir::kLockFile), 0700));
  got = internal::Perform("http://cp.test", "t", dir, f.opts);
  ASSERT_FALSE(got);
  EXPECT_TRUE(f.fake->requests.empty());
  EXPECT_FALSE(exists(credential::Path(dir)));
}

// After the control plane took the token, a credential that cannot be saved
// is told as what it is, with where it was to go; no copy of the secret stays.
TEST(PerformTest, SaveFailureAfterTheAnswerSaysTheAgentWasEnrolled) {
  struct Case {
    std::string json_id, shown;
  } cases[] = {
      {"agent-7", "agent-7"},
      {R"(a\u001b[2Jb)", R"("a\x1b[2Jb")"},  // as enroll shows ids
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string dir = tmp.Join("data");
    const std::string cred = credential::Path(dir);
    // A directory where the credential goes: the rename over it fails.
    ASSERT_TRUE(fs::MakeDirs(fs::JoinPath(cred, "keep"), 0700));
    Fixture f;
    f.fake->answer = {201,
                      R"({"agentId":")" + c.json_id +
                          R"(","agentToken":"secret","serverBaseUrl":"u"})",
                      ""};
    auto got = internal::Perform("http://cp.test", "t", dir, f.opts);
    ASSERT_FALSE(got);
    EXPECT_EQ(f.fake->requests.size(), 1u);
    const std::string prefix =
        "the control plane enrolled this machine as agent " + c.shown +
        ", but the credential could not be saved to " + cred + ": rename " +
        cred + ".tmp " + cred + ": ";
    const std::string suffix = "; ask for a new enrollment token";
    const std::string& text = got.error().text();
    EXPECT_TRUE(text.starts_with(prefix) && text.ends_with(suffix) &&
                text.size() > prefix.size() + suffix.size())
        << text;
    EXPECT_EQ(entries(dir),
              (std::vector<std::string>{datadir::kLockFile, "credential.json"}));
  }
}

// A running agent (or another enroll) holds the data directory: enrolling
// refuses before the request spends the token, and the agent's credential
// stays as it was.
TEST(PerformTest, RefusedWhileTheDataDirectoryIsHeld) {
  TempDir tmp;
  const std::string dir = tmp.path();
  credential::Saved old{"agent-old", "old-secret", "http://old.test"};
  ASSERT_TRUE(credential::Save(dir, &old));
  auto held = datadir::Lock(dir);
  ASSERT_TRUE(held) << held.error().text();
  Fixture f;
  auto got = internal::Perform("http://cp.test", "t", dir, f.opts);
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().text(),
      "another quorin-agent is already running with data directory " + dir);
  EXPECT_TRUE(f.fake->requests.empty());
  EXPECT_EQ(fs::ReadFile(credential::Path(dir)).value_or(""),
            "{\n  \"agentId\": \"agent-old\",\n  \"agentToken\": "
            "\"old-secret\",\n  \"serverBaseUrl\": \"http://old.test\"\n}");
}

// Enroll holds the directory itself while it works, so a `run` started
// meanwhile refuses; a directory that did not exist is made and held before
// the request goes out. Afterwards the lock is free for the agent.
TEST(PerformTest, HoldsTheDataDirectoryWhileItEnrolls) {
  for (bool existing : {true, false}) {
    TempDir tmp;
    const std::string dir = tmp.Join("data");
    if (existing) {
      ASSERT_TRUE(fs::MakeDirs(dir, 0700));
    }
    Fixture f;
    std::string during;
    f.fake->during = [&] {
      auto lock = datadir::Lock(dir);
      during = lock ? "free" : lock.error().text();
    };
    auto got = internal::Perform("http://cp.test", "t", dir, f.opts);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(
        during,
        "another quorin-agent is already running with data directory " + dir)
        << existing;
    auto after = datadir::Lock(dir);
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_TRUE(after->held());
  }
}

TEST(PerformTest, BlankServerURLFailsInTheTransport) {
  TempDir tmp;
  auto got = Perform(" ", "t", tmp.Join("data"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "Post \"/api/v1/agent/enroll\": unsupported protocol scheme \"\"");
  EXPECT_EQ(entries(tmp.Join("data")), kOnlyTheLock);
}

}  // namespace
}  // namespace quorin::enroll
