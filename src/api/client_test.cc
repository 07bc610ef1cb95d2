/*
 * Tests Client against a FakeTransport: each test builds a Fixture, queues an answer or a
 * transport error on the fake, makes one call, then checks the request the fake recorded (method,
 * URL, headers, body, read limits) and the Result's exact error text and kind. The tests cover
 * base-URL trimming, token handling, enrollment, config polls (the short "unchanged" envelope
 * versus a full, strictly decoded document), status reports and the excerpt of an error body
 * quoted in messages. Because the expectations are exact strings, any change to message wording or
 * JSON encoding shows up here.
 */
#include "api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/fake_transport.h"

namespace quorin::api {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The fake transport is shared between the test and the client it builds. last() reads
// requests.back(), so it is only meaningful after a call that reached the transport.
struct Fixture {
  std::shared_ptr<test::FakeTransport> fake =
      std::make_shared<test::FakeTransport>();
  std::unique_ptr<Client> client;
  // The defaults suit most tests; others pass a base URL or token to exercise trimming and the
  // Authorization header.
  explicit Fixture(std::string base = "http://cp.test",
                   std::string token = "tok") {
    client = NewClient(base, token, fake);
  }
  const net::Request& last() const { return fake->requests.back(); }
};

using Headers = std::vector<std::pair<std::string, std::string>>;
// Flattens headers to name/value pairs so that order and count are compared exactly: an extra or
// reordered header fails the equality.
Headers headersOf(const net::Request& r) {
  Headers out;
  for (const auto& h : r.Headers) out.emplace_back(h.Name, h.Value);
  return out;
}

// A configuration document that passes validation.
std::string document(std::string_view extra_top = "",
                     std::string_view schema_key = "schemaVersion") {
  // extra_top is spliced right after the opening brace, so it must end with a comma. schema_key
  // lets a test use a differently cased key. The document has version 9, agent "agent-1" and one
  // tunnel.
  return "{" + std::string(extra_top) + "\"" + std::string(schema_key) +
         "\":1,\"version\":9,\"agentId\":\"agent-1\","
         "\"server\":{\"baseUrl\":\"https://"
         "cp.test\",\"pollIntervalSeconds\":30},"
         "\"tunnel\":{\"serverAddr\":\"203.0.113.10\",\"serverPort\":7000,"
         "\"authToken\":\"t\",\"transportProtocol\":\"wss\"},"
         "\"tunnels\":[{\"id\":\"t1\",\"domain\":\"shop.example.test\","
         "\"localIp\":\"127.0.0.1\",\"localPort\":8080,\"enabled\":true}]}";
}

// All three endpoints must share the trimmed prefix. " " trims to "", so the URLs become bare
// paths such as "/api/v1/agent/status".
TEST(ClientTest, BaseURLLosesBlanksAndEveryTrailingSlashButKeepsItsPath) {
  struct Case {
    const char* base;
    const char* prefix;
  } cases[] = {
      {"http://cp.test", "http://cp.test"},
      {"  http://cp.test///  ", "http://cp.test"},
      {"\thttp://cp.test/\n", "http://cp.test"},
      {"https://cp.test/base/path/", "https://cp.test/base/path"},
      {" ", ""},
  };
  for (const Case& c : cases) {
    Fixture f(c.base);
    EXPECT_EQ(f.client->BaseURL, c.prefix);
    // No answer is queued, so this relies on the fake's default answer counting as success for a
    // status report.
    ASSERT_TRUE(f.client->PostStatus({})) << c.base;
    EXPECT_EQ(f.last().URL, std::string(c.prefix) + "/api/v1/agent/status");
    (void)f.client->GetConfig(-3);
    EXPECT_EQ(f.last().URL,
              std::string(c.prefix) + "/api/v1/agent/config?knownVersion=-3");
    (void)f.client->Enroll(c.base, {});
    EXPECT_EQ(f.last().URL, std::string(c.prefix) + "/api/v1/agent/enroll");
  }
}

TEST(ClientTest, TokenIsKeptExactly) {
  // The token is not trimmed: "Bearer " plus " tok " gives two spaces after "Bearer".
  Fixture f("http://cp.test", " tok ");
  EXPECT_EQ(f.client->AgentToken, " tok ");
  (void)f.client->GetConfig(0);
  EXPECT_EQ(headersOf(f.last()), (Headers{{"Authorization", "Bearer  tok "}}));
}

TEST(ClientTest, NewClientWithoutTransportUsesTheSystemOne) {
  auto client = NewClient("http://cp.test", "tok");
  EXPECT_NE(client->HTTP, nullptr);
}

TEST(EnrollTest, RequestOnTheWire) {
  // The fixture's base URL differs from the enrollment URL, so the recorded URL proves server_url
  // is used and BaseURL ignored.
  Fixture f("http://other.test/", "agent-token");
  f.fake->Answer(
      201,
      R"({"agentId":"a1","agentToken":"t1","serverBaseUrl":"https://cp.test"})");
  EnrollRequest req{"one<time>&", "", "windows", "amd64", "9.9.9"};
  auto got = f.client->Enroll(" http://cp.test/base// ", req);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->AgentID, "a1");
  EXPECT_EQ(got->AgentToken, "t1");
  EXPECT_EQ(got->ServerBaseURL, "https://cp.test");

  ASSERT_EQ(f.fake->requests.size(), 1u);
  const net::Request& r = f.last();
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.URL, "http://cp.test/base/api/v1/agent/enroll");
  // The client's own token is never sent with an enrollment.
  EXPECT_EQ(headersOf(r), (Headers{{"Content-Type", "application/json"}}));
  ASSERT_TRUE(r.Body.has_value());
  EXPECT_EQ(*r.Body,
            R"({"enrollmentToken":"one\u003ctime\u003e\u0026","hostname":"",)"
            R"("platform":"windows","arch":"amd64","agentVersion":"1.0.0"})");
  // 1048576 is 1 << 20, the enrollment read limit.
  EXPECT_EQ(r.ReadLimit, 1048576u);
}

// Only 201 succeeds; a 200 with a well-formed body is still an error. Member names match
// regardless of case ("AgentID", "serverbaseurl") and unknown members are ignored. A status error
// reads "enroll failed: HTTP <status>: <excerpt>", with blanks trimmed from the body.
TEST(EnrollTest, Answers) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success
    EnrollResult want;
  } cases[] = {
      {201, R"({"agentId":"a","agentToken":"t"})", "", {"a", "t", ""}},
      {201,
       R"({"AgentID":"a","extra":[1,2],"serverbaseurl":"u"})",
       "",
       {"a", "", "u"}},
      {200,
       R"({"agentId":"a"})",
       R"(enroll failed: HTTP 200: {"agentId":"a"})",
       {}},
      {400, "", "enroll failed: HTTP 400: ", {}},
      {403,
       "  token already used\n",
       "enroll failed: HTTP 403: token already used",
       {}},
      {302, "", "enroll failed: HTTP 302: ", {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.fake->Answer(c.status, c.body);
    auto got = f.client->Enroll("http://cp.test", {});
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().text();
      EXPECT_EQ(got->AgentID, c.want.AgentID);
      EXPECT_EQ(got->AgentToken, c.want.AgentToken);
      EXPECT_EQ(got->ServerBaseURL, c.want.ServerBaseURL);
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

// Bodies that do not decode (empty, not JSON, a number where a string belongs, trailing data, an
// array) give errors without the "enroll failed" prefix, so decode failures stay distinct from
// status failures. A transport error is wrapped as Post "<url>": <error>.
TEST(EnrollTest, UndecodableAnswerAndTransportErrorsPassThrough) {
  for (std::string body : std::vector<std::string>{
           "", "not json", "{\"agentId\":1}", "{} {}", "[]"}) {
    Fixture f;
    f.fake->Answer(201, body);
    auto got = f.client->Enroll("http://cp.test", {});
    ASSERT_FALSE(got) << body;
    EXPECT_THAT(got.error().text(),
                ::testing::Not(StartsWith("enroll failed")));
  }
  Fixture f;
  f.fake->error = "dial tcp cp.test:80: connection refused";
  auto got = f.client->Enroll("http://cp.test", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "Post \"http://cp.test/api/v1/agent/enroll\": dial tcp cp.test:80: "
            "connection refused");
}

// A poll is a GET with only the Authorization header and no body. 4194304 is 4 << 20.
TEST(GetConfigTest, RequestOnTheWire) {
  Fixture f("http://cp.test/", "tok");
  f.fake->Answer(200, R"({"unchanged":true,"version":3})");
  ASSERT_TRUE(f.client->GetConfig(42));
  const net::Request& r = f.last();
  EXPECT_EQ(r.Method, "GET");
  EXPECT_EQ(r.URL, "http://cp.test/api/v1/agent/config?knownVersion=42");
  EXPECT_EQ(headersOf(r), (Headers{{"Authorization", "Bearer tok"}}));
  EXPECT_FALSE(r.Body.has_value());
  EXPECT_EQ(r.ReadLimit, 4194304u);
}

// Envelope keys match regardless of case, surrounding blanks are allowed and version defaults to
// 0. With a duplicate key the later value wins: false then true reads as unchanged.
TEST(GetConfigTest, UnchangedAnswers) {
  struct Case {
    std::string body;
    int64_t version;
  } cases[] = {
      {R"({"unchanged":true,"version":7})", 7},
      {R"({"unchanged":true})", 0},
      {R"( {"Unchanged":true,"VERSION":5} )", 5},
      // The rest of an unchanged answer is not looked at.
      {R"({"unchanged":true,"version":2,"whatever":{"x":[]}})", 2},
      {R"({"version":8,"unchanged":false,"unchanged":true})", 8},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.fake->Answer(200, c.body);
    auto got = f.client->GetConfig(1);
    ASSERT_TRUE(got) << c.body << ": " << got.error().text();
    EXPECT_TRUE(got->Unchanged) << c.body;
    EXPECT_EQ(got->Version, c.version) << c.body;
    EXPECT_FALSE(got->Config.has_value()) << c.body;
  }
}

// Known version 9 equals the document's version 9, yet the document is returned: GetConfig does
// not compare versions. "SchemaVersion" is accepted, so strict decoding matches keys regardless of
// case while still rejecting unknown ones.
TEST(GetConfigTest, NewConfiguration) {
  // Returned whatever the known version: the control plane decides.
  for (std::string body : {document(), document("", "SchemaVersion")}) {
    Fixture f;
    f.fake->Answer(200, body);
    auto got = f.client->GetConfig(9);
    ASSERT_TRUE(got) << body << ": " << got.error().text();
    EXPECT_FALSE(got->Unchanged);
    EXPECT_EQ(got->Version, 9);
    ASSERT_TRUE(got->Config.has_value());
    EXPECT_EQ((*got->Config)->AgentID, "agent-1");
    EXPECT_EQ((*got->Config)->Version, 9);
    ASSERT_EQ((*got->Config)->Tunnels.size(), 1u);
  }
}

// A 401 yields a fixed text that never quotes the body. Every other non-200 status, 204 and 304
// included, is kOther. An envelope with unchanged false or null falls through to the full decode,
// which rejects the key. "null" and "{}" decode to an empty document, which validation refuses
// with schema version 0.
TEST(GetConfigTest, Failures) {
  constexpr ErrorKind kOther = ErrorKind::kOther;
  constexpr ErrorKind kUnauthorized = ErrorKind::kUnauthorized;
  // A document that came whole is refused, not the exchange.
  constexpr ErrorKind kRefused = ErrorKind::kRefusedConfig;
  struct Case {
    int status;
    std::string body;
    std::string error;  // exact text
    ErrorKind kind;
  } cases[] = {
      {401, R"({"error":"bad token"})", "config poll unauthorized",
       kUnauthorized},
      {401, "", "config poll unauthorized", kUnauthorized},
      {403, "forbidden", "config poll: HTTP 403: forbidden", kOther},
      {500, "", "config poll: HTTP 500: ", kOther},
      {204, "", "config poll: HTTP 204: ", kOther},
      {304, "", "config poll: HTTP 304: ", kOther},
      // A full document must not carry the envelope's key at all.
      {200, document("\"unchanged\":false,"),
       R"(json: unknown field "unchanged")", kRefused},
      {200, document("\"unchanged\":null,"),
       R"(json: unknown field "unchanged")", kRefused},
      {200, document("\"extra\":1,"), R"(json: unknown field "extra")",
       kRefused},
      {200, "null", "schemaVersion: want 1, got 0", kRefused},
      {200, "{}", "schemaVersion: want 1, got 0", kRefused},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.fake->Answer(c.status, c.body);
    auto got = f.client->GetConfig(0);
    ASSERT_FALSE(got) << c.status << " " << c.body;
    EXPECT_EQ(got.error().text(), c.error) << c.body;
    EXPECT_EQ(got.error().kind(), c.kind) << c.body;
  }
}

// Wrong types ("yes", 1, "7", 1.5), trailing data, empty input and truncation (a 100-byte prefix
// of the document included) all fail on the envelope itself. Such errors carry no "HTTP" and are
// not kRefusedConfig.
TEST(GetConfigTest, UndecodableEnvelopeFails) {
  for (std::string body : std::vector<std::string>{
           "", "   ", "[]", "\"x\"", "7", R"({"unchanged":"yes"})",
           R"({"unchanged":1})", R"({"version":"7","unchanged":true})",
           R"({"unchanged":true,"version":1.5})", R"({"unchanged":true} {})",
           R"({"unchanged":true)", document().substr(0, 100)}) {
    Fixture f;
    f.fake->Answer(200, body);
    auto got = f.client->GetConfig(0);
    ASSERT_FALSE(got) << body;
    EXPECT_FALSE(got.error().text().empty()) << body;
    EXPECT_THAT(got.error().text(), ::testing::Not(HasSubstr("HTTP"))) << body;
    // Not even a document: the exchange failed, not the configuration.
    EXPECT_FALSE(got.error().Is(ErrorKind::kRefusedConfig)) << body;
  }
}

// 24 is the length of "\"pollIntervalSeconds\":30". Swapping in 1 breaks the 5..300 range, and the
// validator's text comes through without a prefix.
TEST(GetConfigTest, ValidationErrorPassesThrough) {
  Fixture f;
  std::string body = document();
  body.replace(body.find("\"pollIntervalSeconds\":30"), 24,
               "\"pollIntervalSeconds\":1");
  f.fake->Answer(200, body);
  auto got = f.client->GetConfig(0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "server: pollIntervalSeconds must be 5..300");
}

// A transport error is wrapped as Get "<url with query>": <error>.
TEST(GetConfigTest, TransportErrorPassesThrough) {
  Fixture f;
  f.fake->error = "time limit of 60s exceeded while awaiting the answer";
  auto got = f.client->GetConfig(5);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "Get \"http://cp.test/api/v1/agent/config?knownVersion=5\": time "
            "limit of 60s exceeded while awaiting the answer");
}

// Headers come in a fixed order: Content-Type, then Authorization. An absent LastError and an
// empty Message are left out of the JSON.
TEST(PostStatusTest, RequestOnTheWire) {
  Fixture f("http://cp.test", "tok");
  StatusReport report;
  report.ConfigVersion = 7;
  report.Agent = {120, true, "0.61.0", "active", std::nullopt};
  report.Tunnels =
      std::vector<TunnelStatus>{{"t1", true, true, "127.0.0.1:8080 reachable"},
                                {"t<2>", false, false, ""}};
  ASSERT_TRUE(f.client->PostStatus(report));
  const net::Request& r = f.last();
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.URL, "http://cp.test/api/v1/agent/status");
  EXPECT_EQ(headersOf(r), (Headers{{"Content-Type", "application/json"},
                                   {"Authorization", "Bearer tok"}}));
  EXPECT_EQ(
      *r.Body,
      R"({"configVersion":7,"agent":{"uptimeSeconds":120,)"
      R"("tunnelClientRunning":true,"tunnelClientVersion":"0.61.0",)"
      R"("applyState":"active"},"tunnels":[{"id":"t1","connected":true,)"
      R"("localReachable":true,"message":"127.0.0.1:8080 reachable"},)"
      R"({"id":"t\u003c2\u003e","connected":false,"localReachable":false}]})");
  // A success's body is never read; an error's only up to 4 KiB.
  EXPECT_EQ(r.SkipBodyStatus, 204);
  // 4096 is 4 << 10: a 204 body is skipped and an error body is read up to this limit.
  EXPECT_EQ(r.ReadLimit, 4096u);
}

// For idle, absent Tunnels becomes null and an empty TunnelClientVersion is dropped. For failed,
// emplace() makes an empty vector, written as [].
TEST(PostStatusTest, EncodingOfAbsentAndEmptyMembers) {
  StatusReport idle;
  idle.Agent.ApplyState = "idle";
  StatusReport failed;
  failed.ConfigVersion = 3;
  failed.Agent.UptimeSeconds = 5;
  failed.Agent.ApplyState = "failed";
  failed.Agent.LastError = "frpc verify: exit status 1";
  failed.Tunnels.emplace();
  const std::pair<const StatusReport*, std::string> cases[] = {
      {&idle,
       R"({"configVersion":0,"agent":{"uptimeSeconds":0,"tunnelClientRunning":false,)"
       R"("applyState":"idle"},"tunnels":null})"},
      {&failed,
       R"({"configVersion":3,"agent":{"uptimeSeconds":5,"tunnelClientRunning":false,)"
       R"("applyState":"failed","lastError":"frpc verify: exit status 1"},"tunnels":[]})"},
  };
  for (const auto& [report, body] : cases) {
    Fixture f;
    ASSERT_TRUE(f.client->PostStatus(*report));
    EXPECT_EQ(*f.last().Body, body);
  }
}

// 200 and 201 fail as well. Unlike GetConfig, a 401 gets no special text here. Excerpts lose
// surrounding line feeds, carriage returns and spaces.
TEST(PostStatusTest, OnlyNoContentIsSuccess) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {200, "ok", "status report: HTTP 200: ok"},
      {201, "", "status report: HTTP 201: "},
      {401, "nope", "status report: HTTP 401: nope"},
      {500, "\n  boom \r\n", "status report: HTTP 500: boom"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.fake->Answer(c.status, c.body);
    auto st = f.client->PostStatus({});
    ASSERT_FALSE(st) << c.status;
    EXPECT_EQ(st.error().text(), c.error);
  }
  Fixture f;
  f.fake->error = "connection lost";
  auto st = f.client->PostStatus({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "Post \"http://cp.test/api/v1/agent/status\": connection lost");
}

// A 300-byte body keeps 200 bytes plus "..."; exactly 200 bytes is not cut. In mb the cut is by
// bytes, so the excerpt ends with the first byte of the 3-byte character. U+00A0 and U+3000 are
// trimmed too, so Unicode blanks count as blanks.
TEST(ErrorBodyTest, ExcerptsAreTrimmedAndCut) {
  const std::string b300(300, 'b');
  const std::string b200(200, 'c');
  // 199 ASCII bytes and a 3-byte character: the cut falls inside it.
  const std::string mb = std::string(199, 'd') + "\xE4\xB8\xAD" + "tail";
  struct Case {
    std::string body, excerpt;
  } cases[] = {
      {b300, b300.substr(0, 200) + "..."},
      {b200, b200},
      {"  \n" + b200 + "\t\r\n", b200},
      {"", ""},
      {" \n\t", ""},
      {mb, mb.substr(0, 200) + "..."},
      {"\xC2\xA0nbsp\xE3\x80\x80", "nbsp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::trimBody(c.body), c.excerpt);
    // The same excerpt ends every status error, also when the body was cut
    // short by a read error.
    for (const std::string& body_error : {std::string(), std::string("EOF")}) {
      Fixture f;
      f.fake->Answer(502, c.body, body_error);
      auto got = f.client->GetConfig(0);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "config poll: HTTP 502: " + c.excerpt);
    }
  }
}

}  // namespace
}  // namespace quorin::api
