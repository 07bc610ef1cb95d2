#include "net/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "net/proxy.h"
#include "net/url.h"
#include "platform/env.h"
#include "support/listener.h"
#include "support/scoped_env.h"
#include "support/socket.h"
#include "support/wait.h"

#ifdef _WIN32
#include "support/security_win32.h"
#endif

namespace quorin::net {
namespace {

using test::Socket;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Clears the proxy variables for one test and restores them afterwards.
struct ProxyEnv {
  test::ScopedEnv vars[6] = {
      {"HTTP_PROXY", std::nullopt},  {"http_proxy", std::nullopt},
      {"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
      {"NO_PROXY", std::nullopt},    {"no_proxy", std::nullopt}};
};

struct Seen {
  int conn = 0;      // which accepted connection carried the request
  int open = 0;      // connections open when it arrived, its own included
  std::string line;  // request line
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  bool Has(std::string_view name) const {
    for (auto& [n, v] : headers) {
      if (strcasecmpView(n, name)) return true;
    }
    return false;
  }
  std::string Get(std::string_view name) const {
    for (auto& [n, v] : headers) {
      if (strcasecmpView(n, name)) return v;
    }
    return "<absent>";
  }
  static bool strcasecmpView(std::string_view a, std::string_view b) {
    return AsciiEqualFold(a, b);
  }
};

// What the server does with one request: the raw bytes to send, then either
// keep serving the connection, hang until the server stops, or close it.
// With `drip` the bytes go one at a time, 200 ms apart, until the client
// closes the connection; after the last one the connection hangs.
struct Reply {
  std::string raw;
  bool hang = false;
  bool close = false;
  bool drip = false;
};

// A small HTTP/1.1 server on 127.0.0.1 that records what arrives.
class TestServer {
 public:
  explicit TestServer(std::function<Reply(const Seen&)> script)
      : script_(std::move(script)) {
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TestServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (Socket s : conns_) test::ShutdownSocket(s);
    }
    cv_.notify_all();
    test::ShutdownSocket(listener_.socket());
    listener_.Close();
    acceptor_.join();
    for (auto& t : workers_) t.join();
    for (Socket s : conns_) test::CloseSocket(s);
  }

  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
  int port() const { return listener_.port(); }

  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Connections the client has not closed yet.
  int open() {
    std::lock_guard lock(mu_);
    return open_;
  }

 private:
  void acceptLoop() {
    int next_id = 0;
    for (;;) {
      Socket s = test::Accept(listener_.socket());
      if (s == test::kNoSocket) return;
      std::lock_guard lock(mu_);
      if (stopping_) {
        test::CloseSocket(s);
        return;
      }
      conns_.push_back(s);
      int id = ++next_id;
      workers_.emplace_back([this, s, id] { serve(s, id); });
    }
  }

  // recv that gives up when the server stops (a blocked recv is not woken
  // by shutdown() everywhere, Wine among them).
  int recvSome(Socket s, char* buf, int size) {
    while (!stopping_) {
      int r = test::WaitReadable(s, std::chrono::milliseconds(50));
      if (r < 0) return -1;
      if (r > 0) return test::Receive(s, buf, size);
    }
    return -1;
  }

  // Whether the client closed the connection within `wait` (a drip
  // answer's pause: no request comes then).
  bool closedWithin(Socket s, std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      int r = test::WaitReadable(s, std::chrono::milliseconds(20));
      char c;
      if (r < 0 || (r > 0 && test::Receive(s, &c, 1) <= 0)) return true;
    }
    return false;
  }

  void serve(Socket s, int id) {
    {
      std::lock_guard lock(mu_);
      ++open_;
    }
    struct Closed {
      TestServer* server;
      ~Closed() {
        std::lock_guard lock(server->mu_);
        --server->open_;
      }
    } closed{this};
    std::string buf;
    char chunk[4096];
    for (;;) {
      size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        int n = recvSome(s, chunk, sizeof chunk);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
      }
      Seen req;
      req.conn = id;
      std::string head = buf.substr(0, head_end);
      buf.erase(0, head_end + 4);
      size_t pos = head.find("\r\n");
      req.line = head.substr(0, pos);
      size_t content_length = 0;
      while (pos != std::string::npos) {
        size_t next = head.find("\r\n", pos + 2);
        std::string line =
            head.substr(pos + 2, next == std::string::npos ? std::string::npos
                                                           : next - pos - 2);
        size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value[0] == ' ') value.erase(0, 1);
        if (Seen::strcasecmpView(name, "Content-Length")) {
          content_length = std::stoul(value);
        }
        req.headers.emplace_back(name, value);
        pos = next;
      }
      while (buf.size() < content_length) {
        int n = recvSome(s, chunk, sizeof chunk);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
      }
      req.body = buf.substr(0, content_length);
      buf.erase(0, content_length);
      Reply reply = script_(req);
      {
        std::lock_guard lock(mu_);
        req.open = open_;
        seen_.push_back(req);
      }
      if (reply.drip) {
        for (char c : reply.raw) {
          test::Send(s, std::string_view(&c, 1));
          if (closedWithin(s, std::chrono::milliseconds(200)) || stopping_) {
            return;
          }
        }
        reply.hang = true;
      } else if (!reply.raw.empty()) {
        test::Send(s, reply.raw);
      }
      if (reply.close) {
        test::ShutdownSocket(s);
        return;
      }
      if (reply.hang) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stopping_.load(); });
        return;
      }
    }
  }

  std::function<Reply(const Seen&)> script_;
  test::TestListener listener_{"127.0.0.1", 16};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stopping_ = false;
  std::vector<Socket> conns_;
  std::vector<std::thread> workers_;
  std::vector<Seen> seen_;
  int open_ = 0;
};

Reply answer(int status, std::string body, std::string extra_headers = "") {
  return {"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body};
}

class HttpTest : public ::testing::Test {
 protected:
  ProxyEnv env_;
};

TEST_F(HttpTest, SendsExactlyTheCallersHeadersAndBody) {
  TestServer server([](const Seen&) { return answer(201, "{\"ok\":1}"); });
  auto t = NewTransport();
  Request req{
      "POST",
      server.URL("/base/api/v1/x?y=1#frag"),
      {{"Content-Type", "application/json"}, {"Authorization", "Bearer tok"}},
      std::string("{\"a\":\"b\"}"),
      1024};
  auto resp = t->Do(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->Status, 201);
  EXPECT_EQ(resp->Body, "{\"ok\":1}");
  EXPECT_EQ(resp->BodyError, "");

  auto get = t->Do({"GET", server.URL("/c"), {}, std::nullopt, 1024});
  ASSERT_TRUE(get.has_value()) << get.error().text();

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].line, "POST /base/api/v1/x?y=1 HTTP/1.1");
  EXPECT_EQ(seen[0].body, "{\"a\":\"b\"}");
  EXPECT_EQ(seen[0].Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Get("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].Get("Content-Length"), "9");
  EXPECT_EQ(seen[0].Get("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen[1].line, "GET /c HTTP/1.1");
  EXPECT_FALSE(seen[1].Has("Content-Type"));
  EXPECT_FALSE(seen[1].Has("Authorization"));
  for (const Seen& s : seen) {
    for (const char* name :
         {"User-Agent", "Accept", "Expect", "Accept-Encoding", "Cookie",
          "Referer", "Proxy-Connection"}) {
      EXPECT_FALSE(s.Has(name)) << name << " in " << s.line;
    }
    for (auto& [name, value] : s.headers) {
      EXPECT_THAT(
          (std::vector<std::string>{"Host", "Content-Length", "Content-Type",
                                    "Authorization", "Connection"}),
          ::testing::Contains(name))
          << "unexpected header " << name << ": " << value;
    }
  }
}

TEST_F(HttpTest, ReadsTheBodyUpToTheLimit) {
  const std::string big(100, 'x');
  struct Case {
    size_t limit;
    std::string served, want;
  } cases[] = {
      {10, big, big.substr(0, 10)}, {100, big, big}, {0, big, ""},
      {4096, "short", "short"},     {4096, "", ""},
  };
  for (const Case& c : cases) {
    TestServer server([&](const Seen&) { return answer(200, c.served); });
    auto resp = NewTransport()->Do({"GET", server.URL("/"), {}, {}, c.limit});
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_EQ(resp->Body, c.want) << "limit " << c.limit;
    EXPECT_EQ(resp->BodyError, "") << "limit " << c.limit;
  }
}

TEST_F(HttpTest, LimitZeroDoesNotWaitForTheBody) {
  // The head promises a body that never comes; with nothing to read the
  // request is over as soon as the head is in.
  TestServer server([](const Seen&) {
    return Reply{"HTTP/1.1 500 X\r\nContent-Length: 1000\r\n\r\n", true};
  });
  auto resp = NewTransport(std::chrono::seconds(5))
                  ->Do({"POST", server.URL("/s"), {}, std::string("{}"), 0});
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->Status, 500);
  EXPECT_EQ(resp->Body, "");
  EXPECT_EQ(resp->BodyError, "");
}

TEST_F(HttpTest, BodyCutByTheTimeLimitKeepsWhatArrived) {
  TestServer server([](const Seen&) {
    return Reply{"HTTP/1.1 200 X\r\nContent-Length: 100\r\n\r\n0123456789",
                 true};
  });
  auto resp = NewTransport(std::chrono::milliseconds(700))
                  ->Do({"GET", server.URL("/"), {}, {}, 1000});
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(resp->Body, "0123456789");
  EXPECT_THAT(resp->BodyError, HasSubstr("time limit of 700ms"));
}

TEST_F(HttpTest, NoAnswerWithinTheLimitIsAnError) {
  TestServer server([](const Seen&) { return Reply{"", true}; });
  auto resp = NewTransport(std::chrono::milliseconds(500))
                  ->Do({"GET", server.URL("/slow"), {}, {}, 10});
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().text(),
            "Get \"" + server.URL("/slow") +
                "\": time limit of 500ms exceeded while awaiting the answer");
}

// A stop request ends a hung exchange at once, in any phase, long before
// the transport's own limit.
TEST_F(HttpTest, StopRequestEndsTheExchange) {
  struct Case {
    const char* name;
    Reply reply;
  } cases[] = {
      {"no answer", Reply{"", true}},
      {"body stalls",
       Reply{"HTTP/1.1 200 X\r\nContent-Length: 100\r\n\r\n0123", true}},
  };
  for (const Case& c : cases) {
    TestServer server([&](const Seen&) { return c.reply; });
    std::stop_source stop;
    std::thread stopper([&] {
      test::WaitFor([&] { return !server.seen().empty(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stop.request_stop();
    });
    Request req{"GET", server.URL("/hang"), {}, {}, 1000};
    req.Cancel = stop.get_token();
    auto resp = NewTransport(std::chrono::seconds(60))->Do(req);
    stopper.join();
    ASSERT_FALSE(resp.has_value()) << c.name;
    EXPECT_EQ(resp.error().text(),
              "Get \"" + server.URL("/hang") + "\": context canceled")
        << c.name;
  }

  // Already stopped: no connection is made.
  TestServer server([](const Seen&) { return answer(200, "x"); });
  std::stop_source stopped;
  stopped.request_stop();
  Request req{"GET", server.URL("/"), {}, {}, 1000};
  req.Cancel = stopped.get_token();
  auto resp = NewTransport()->Do(req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp.error().text(), HasSubstr("context canceled"));
  EXPECT_TRUE(server.seen().empty());
}

// A server that drips its answer head one byte at a time would hold the
// exchange for minutes: it still ends at the limit, and so does its
// connection. (WinHTTP restarts its receive time-out at every byte; the
// Windows transport gives up on its worker at the limit and closes what it
// opened, which under Wine ends the worker at the next byte.) The next
// request waits for that, so that one request never holds more than one
// connection and one thread.
TEST_F(HttpTest, DrippedHeadEndsAtTheLimit) {
  TestServer server([](const Seen&) {
    Reply r;
    r.raw = "HTTP/1.1 200 OK\r\nX-Drip: " + std::string(600, 'a') +
            "\r\nContent-Length: 2\r\n\r\nok";
    r.drip = true;
    return r;
  });
  auto t = NewTransport(std::chrono::milliseconds(1500));
  for (int i = 0; i < 2; ++i) {
    auto resp = t->Do({"GET", server.URL("/drip"), {}, {}, 100});
    ASSERT_FALSE(resp.has_value()) << "status " << resp->Status;
    EXPECT_EQ(
        resp.error().text(),
        "Get \"" + server.URL("/drip") +
            "\": time limit of 1500ms exceeded while awaiting the answer");
  }
  EXPECT_TRUE(test::WaitFor([&] { return server.open() == 0; }))
      << server.open() << " connections still open";
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].open, 1) << "the first exchange's connection outlived it";
}

// A CR or LF in a header value (the agent token comes from a file) would
// end the header early and let the rest pass for headers of its own.
TEST_F(HttpTest, RefusesLineBreaksInHeaderValues) {
  TestServer server([](const Seen&) { return answer(200, "x"); });
  const std::string url = server.URL("/c");
  struct Case {
    std::string name, value, error;
  } cases[] = {
      {"Authorization", "Bearer tok\r\nX-Injected: 1",
       "invalid header field value for \"Authorization\""},
      {"Authorization", "Bearer tok\nX-Injected: 1",
       "invalid header field value for \"Authorization\""},
      {"Authorization", "Bearer tok\r", "invalid header field value for \"Authorization\""},
      {"Bad Name", "v", "invalid header field name \"Bad Name\""},
  };
  auto t = NewTransport();
  for (const Case& c : cases) {
    auto resp = t->Do({"GET", url, {{c.name, c.value}}, {}, 100});
    ASSERT_FALSE(resp.has_value()) << c.value;
    EXPECT_EQ(resp.error().text(), "Get \"" + url + "\": " + c.error);
  }
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(HttpTest, RedirectsAreReturnedNotFollowed) {
  TestServer server([](const Seen&) {
    return answer(302, "moved", "Location: /elsewhere\r\n");
  });
  auto resp = NewTransport()->Do({"GET", server.URL("/"), {}, {}, 100});
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->Status, 302);
  EXPECT_EQ(resp->Body, "moved");
  EXPECT_EQ(server.seen().size(), 1u);
}

// Polls (body read to its end) and status reports (no body to read): our
// own client keeps the connection; the Windows transport opens one per
// exchange, so that no answer can spill into the next.
TEST_F(HttpTest, ConnectionReuse) {
  TestServer server([](const Seen& r) {
    return r.line.starts_with("GET") ? answer(200, "{}") : answer(204, "");
  });
  auto t = NewTransport();
  for (int i = 0; i < 2; ++i) {
    auto poll = t->Do({"GET", server.URL("/c"), {}, {}, 4096});
    ASSERT_TRUE(poll.has_value()) << poll.error().text();
    EXPECT_EQ(poll->Status, 200);
    auto report = t->Do({"POST", server.URL("/s"), {}, std::string("{}"), 0});
    ASSERT_TRUE(report.has_value()) << report.error().text();
    EXPECT_EQ(report->Status, 204);
  }
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 4u);
  for (size_t i = 0; i < seen.size(); ++i) {
#ifdef _WIN32
    EXPECT_EQ(seen[i].conn, static_cast<int>(i) + 1) << seen[i].line;
#else
    EXPECT_EQ(seen[i].conn, 1) << seen[i].line;
#endif
  }
}

// Bytes past the end of an answer (a second answer, say) never answer the
// next request.
TEST_F(HttpTest, BytesAfterAnAnswerNeverAnswerTheNext) {
  TestServer server([](const Seen& r) {
    if (r.conn == 1) {
      return Reply{"HTTP/1.1 200 X\r\nContent-Length: 2\r\n\r\nok"
                   "HTTP/1.1 409 Spilled\r\nContent-Length: 7\r\n\r\nspilled"};
    }
    return answer(200, "fresh");
  });
  auto t = NewTransport(std::chrono::seconds(5));
  auto first = t->Do({"GET", server.URL("/c"), {}, {}, 100});
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->Status, 200);
  EXPECT_EQ(first->Body, "ok");
  auto second = t->Do({"POST", server.URL("/s"), {}, std::string("{}"), 100});
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(second->Status, 200);
  EXPECT_EQ(second->Body, "fresh");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].conn, 2);
}

// Heads that the POSIX client refuses, the Windows transport refuses alike
// (WinHTTP under Wine reads any head whole, and takes the first of
// disagreeing lengths).
TEST_F(HttpTest, RefusedHeads) {
  std::string big = "HTTP/1.1 200 X\r\n";
  for (int i = 0; i < 100; ++i) {
    big += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') +
           "\r\n";
  }
  big += "Content-Length: 2\r\n\r\nok";
  struct Case {
    std::string raw, error;
  } cases[] = {
      {big, "the answer head is too long"},
      {"HTTP/1.1 200 X\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\n"
       "okabc",
       "conflicting Content-Length headers"},
  };
  for (const Case& c : cases) {
    TestServer server([&](const Seen&) { return Reply{c.raw, false, true}; });
    auto resp = NewTransport(std::chrono::seconds(5))
                    ->Do({"GET", server.URL("/c"), {}, {}, 100});
    ASSERT_FALSE(resp.has_value()) << c.error;
    EXPECT_EQ(resp.error().text(),
              "Get \"" + server.URL("/c") + "\": " + c.error);
  }
  // A long head within the limit is an answer.
  std::string long_head = "HTTP/1.1 200 X\r\nX-Long: " +
                          std::string(60 * 1024, 'l') +
                          "\r\nContent-Length: 2\r\n\r\nok";
  TestServer server([&](const Seen&) { return Reply{long_head}; });
  auto resp = NewTransport(std::chrono::seconds(5))
                  ->Do({"GET", server.URL("/c"), {}, {}, 100});
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->Body, "ok");
}

TEST_F(HttpTest, ChunkedAnswers) {
  const std::string chunked =
      "HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nX-Trailer: 1\r\n\r\n";
  TestServer server([&](const Seen&) { return Reply{chunked}; });
  auto t = NewTransport();
  struct Case {
    size_t limit;
    std::string want;
  } cases[] = {{100, "hello, world"}, {12, "hello, world"}, {7, "hello, "}};
  for (const Case& c : cases) {
    auto resp = t->Do({"GET", server.URL("/"), {}, {}, c.limit});
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_EQ(resp->Body, c.want) << "limit " << c.limit;
    EXPECT_EQ(resp->BodyError, "") << "limit " << c.limit;
  }
  // Bodies read to their end leave the connection for the next request;
  // the one cut at the limit does not. (The Windows transport keeps none.)
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
#ifndef _WIN32
  EXPECT_EQ(seen[1].conn, 1);
  EXPECT_EQ(seen[2].conn, 1);
#endif
}

#ifndef _WIN32
// Rules of our own POSIX client; WinHTTP has its own ways with broken codings
// and stale connections.
TEST_F(HttpTest, BrokenChunkedCodingKeepsWhatDecoded) {
  TestServer broken([](const Seen&) {
    return Reply{"HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "3\r\nabc\r\nzz\r\n"};
  });
  auto resp = NewTransport()->Do({"GET", broken.URL("/"), {}, {}, 100});
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->Body, "abc");
  EXPECT_THAT(resp->BodyError, HasSubstr("chunk"));
}

// HTTP/1.0 has no transfer codings: a chunked 1.0 answer is read, but its
// connection, keep-alive or not, carries no further request.
TEST_F(HttpTest, ChunkedHttp10AnswerEndsItsConnection) {
  TestServer server([](const Seen& r) {
    if (r.conn == 1) {
      return Reply{"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"};
    }
    return answer(200, "next");
  });
  auto t = NewTransport(std::chrono::seconds(5));
  auto first = t->Do({"GET", server.URL("/c"), {}, {}, 100});
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->Body, "ok");
  auto second = t->Do({"GET", server.URL("/c"), {}, {}, 100});
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(second->Body, "next");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].conn, 2);
}

TEST_F(HttpTest, ConnectionsClosedByTheServer) {
  // An answer followed by a close, a silent close of a connection that sat
  // idle, and a close without any answer on a fresh connection.
  std::atomic<bool> dropped = false;
  TestServer server([&](const Seen& r) {
    if (r.line.starts_with("GET /close")) {
      return Reply{answer(200, "bye").raw, false, true};
    }
    if (r.line.starts_with("GET /stale") && !dropped.exchange(true)) {
      return Reply{"", false, true};  // drops the reused connection unasked
    }
    if (r.line.starts_with("GET /never")) return Reply{"", false, true};
    return answer(200, "ok");
  });
  auto t = NewTransport();
  for (const char* path : {"/close", "/after-close", "/stale", "/next"}) {
    auto resp = t->Do({"GET", server.URL(path), {}, {}, 100});
    ASSERT_TRUE(resp.has_value()) << path << ": " << resp.error().text();
    EXPECT_EQ(resp->Status, 200) << path;
  }
  auto seen = server.seen();
  std::vector<int> conns;
  for (const Seen& s : seen) conns.push_back(s.conn);
  // The first /stale went out on the reused connection 2, was dropped
  // there, and was sent once more on connection 3.
  EXPECT_EQ(conns, (std::vector<int>{1, 2, 2, 3, 3}));

  auto never = NewTransport()->Do({"GET", server.URL("/never"), {}, {}, 100});
  ASSERT_FALSE(never.has_value());
  EXPECT_THAT(never.error().text(),
              StartsWith("Get \"" + server.URL("/never") + "\": "));
  EXPECT_EQ(server.seen().size(), 6u) << "a fresh connection is not retried";
}
#endif  // _WIN32

TEST_F(HttpTest, RefusedConnectionNamesTheRequest) {
  const int port = test::ClosedPort();
  ASSERT_NE(port, 0);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api";
  auto resp = NewTransport()->Do({"POST", url, {}, std::string("{}"), 10});
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp.error().text(), StartsWith("Post \"" + url + "\": "));
  EXPECT_THAT(resp.error().text(), HasSubstr("connection refused"));
}

TEST_F(HttpTest, ProxyFromTheEnvironmentExceptForLoopback) {
  TestServer proxy([](const Seen&) { return answer(200, "via proxy"); });
  TestServer direct([](const Seen&) { return answer(200, "direct"); });
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  (void)env::Set("HTTP_PROXY", proxy_url);
  auto t = NewTransport();

  auto remote = t->Do({"GET", "http://quorin.invalid/x?y=1", {}, {}, 100});
  ASSERT_TRUE(remote.has_value()) << remote.error().text();
  EXPECT_EQ(remote->Body, "via proxy");
  ASSERT_EQ(proxy.seen().size(), 1u);
  // The absolute form; WinHTTP spells out the default port.
  EXPECT_THAT(proxy.seen()[0].line,
              ::testing::AnyOf("GET http://quorin.invalid/x?y=1 HTTP/1.1",
                               "GET http://quorin.invalid:80/x?y=1 HTTP/1.1"));

  auto local = t->Do({"GET", direct.URL("/x"), {}, {}, 100});
  ASSERT_TRUE(local.has_value()) << local.error().text();
  EXPECT_EQ(local->Body, "direct");
  EXPECT_EQ(proxy.seen().size(), 1u);
}

// A password may hold '/' (the user information ends at the last '@'), and
// a bad setting is reported without a word of it: the error is logged on
// every poll.
TEST_F(HttpTest, ProxyPasswordsWithSlashes) {
  TestServer proxy([](const Seen&) { return answer(200, "via proxy"); });
  const std::string good =
      "http://user:pa/ss@127.0.0.1:" + std::to_string(proxy.port());
  (void)env::Set("HTTP_PROXY", good);
  auto resp = NewTransport()->Do({"GET", "http://quorin.invalid/x", {}, {}, 100});
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->Body, "via proxy");
  // Up front, on both systems: no 407 round trip first.
  ASSERT_EQ(proxy.seen().size(), 1u);
  EXPECT_EQ(proxy.seen()[0].Get("Proxy-Authorization"),
            "Basic dXNlcjpwYS9zcw==");  // user:pa/ss

  struct Case {
    const char* setting;
    const char* error;
  } cases[] = {
      {"http://user:pa/ss@host:9x",
       "proxyconnect tcp: invalid proxy address \"host:9x\""},
      {"user:pa/ss@", "proxyconnect tcp: invalid proxy address \"\""},
      {"ftp://user:pa/ss@host:9",
       "proxyconnect tcp: unsupported proxy scheme \"ftp\""},
  };
  for (const Case& c : cases) {
    (void)env::Set("HTTP_PROXY", c.setting);
    auto bad = NewTransport()->Do({"GET", "http://quorin.invalid/x", {}, {}, 100});
    ASSERT_FALSE(bad.has_value()) << c.setting;
    EXPECT_EQ(bad.error().text(),
              std::string("Get \"http://quorin.invalid/x\": ") + c.error);
    EXPECT_EQ(bad.error().text().find("pa/ss"), std::string::npos);
  }
}

// A server that speaks plain HTTP whatever it is sent: the first bytes of
// every connection (a TLS handshake too) get "400 Bad Request", then the end.
class PlainHttpServer {
 public:
  PlainHttpServer() : thread_([this] { run(); }) {}
  ~PlainHttpServer() {
    test::ShutdownSocket(listener_.socket());
    listener_.Close();
    thread_.join();
  }
  int port() const { return listener_.port(); }

 private:
  void run() {
    for (;;) {
      Socket s = test::Accept(listener_.socket());
      if (s == test::kNoSocket) return;
      char buf[4096];
      if (test::WaitReadable(s, std::chrono::seconds(5)) > 0) {
        test::Receive(s, buf, sizeof buf);
      }
      test::Send(s, "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      test::ShutdownSocket(s);
      test::CloseSocket(s);
    }
  }
  test::TestListener listener_;
  std::thread thread_;
};

// A URL whose scheme is not what the server speaks gets a hint at the
// other one, where the failure points at it.
TEST_F(HttpTest, SchemeMismatchHints) {
  PlainHttpServer plain;
  const std::string tls_url =
      "https://127.0.0.1:" + std::to_string(plain.port()) + "/x";
  auto handshake = NewTransport(std::chrono::seconds(10))
                       ->Do({"POST", tls_url, {}, std::string("{}"), 100});
  ASSERT_FALSE(handshake.has_value());
  EXPECT_THAT(handshake.error().text(), HasSubstr("tls: "))
      << handshake.error().text();
  EXPECT_THAT(handshake.error().text(),
              HasSubstr("the server may speak plain http: check the URL's "
                        "scheme)"));

  // A TLS server ends a plain-HTTP request without a word.
  TestServer silent([](const Seen&) { return Reply{"", false, true}; });
  const std::string hint =
      "it may expect https: check that the URL starts with https://)";
  auto dropped = NewTransport()->Do(
      {"POST", silent.URL("/x"), {}, std::string("{}"), 100});
  ASSERT_FALSE(dropped.has_value());
  EXPECT_THAT(dropped.error().text(), HasSubstr(hint));
#ifndef _WIN32
  EXPECT_EQ(
      dropped.error().text(),
      "Post \"" + silent.URL("/x") +
          "\": EOF (the server closed the connection without answering; " +
          hint);
#endif
  // Through a proxy, it was the proxy that hung up.
  test::ScopedEnv via("HTTP_PROXY", silent.URL(""));
  auto proxied = NewTransport()->Do(
      {"POST", "http://quorin.invalid/x", {}, std::string("{}"), 100});
  ASSERT_FALSE(proxied.has_value());
  EXPECT_THAT(proxied.error().text(), Not(HasSubstr("https://")));
}

// A proxy that wants the Basic credentials user:p@ss: it refuses the
// others with `refusal` (407, or the 401 that some proxies send for a wrong
// password). It answers a tunnel it grants and then hangs up, so that the
// TLS handshake in it fails at once.
std::function<Reply(const Seen&)> authProxy(int refusal = 407) {
  return [refusal](const Seen& s) {
    if (s.Get("Proxy-Authorization") != "Basic dXNlcjpwQHNz") {
      return answer(refusal, "no", "Proxy-Authenticate: Basic realm=\"q\"\r\n");
    }
    if (s.line.starts_with("CONNECT ")) {
      return Reply{"HTTP/1.1 200 Connection established\r\n\r\n", false, true};
    }
    return answer(200, "via proxy");
  };
}

// A proxy that refuses the credentials never lets the request through: an
// error that names the variable to fix, not a 407 for the caller to word.
TEST_F(HttpTest, ProxyRefusalNamesTheVariable) {
  TestServer proxy(authProxy());
  const std::string addr = "127.0.0.1:" + std::to_string(proxy.port());
  struct Case {
    const char* var;
    std::string setting;
    const char* named;  // Windows has one variable whatever the letter case
  } cases[] = {
      {"HTTP_PROXY", "http://user:wrong@" + addr, "HTTP_PROXY"},
#ifdef _WIN32
      {"http_proxy", addr, "HTTP_PROXY"},
#else
      {"http_proxy", addr, "http_proxy"},
#endif
  };
  for (const Case& c : cases) {
    test::ScopedEnv via(c.var, c.setting);
    auto resp = NewTransport()->Do(
        {"POST", "http://quorin.invalid/x", {}, std::string("{}"), 100});
    ASSERT_FALSE(resp.has_value()) << c.var;
    EXPECT_EQ(resp.error().text(),
              "Post \"http://quorin.invalid/x\": the proxy refused the request "
              "(407): check the user and password in " +
                  std::string(c.named));
  }
  // Straight from a server, a 407 is an answer like any other.
  TestServer odd([](const Seen&) { return answer(407, "odd"); });
  auto direct = NewTransport()->Do({"GET", odd.URL("/x"), {}, {}, 100});
  ASSERT_TRUE(direct.has_value()) << direct.error().text();
  EXPECT_EQ(direct->Status, 407);
}

// https goes through the proxy's CONNECT, which carries the credentials; a
// 401 to CONNECT can only be the proxy's too.
TEST_F(HttpTest, TunnelCredentialsAndTheirRefusal) {
#ifdef _WIN32
  if (test::UnderWine()) {
    GTEST_SKIP() << "Wine's WinHTTP sends no credentials with CONNECT and "
                    "takes a refused tunnel for a failed TLS handshake";
  }
#endif
  const std::string url = "https://quorin.invalid:8443/x";
  {
    TestServer proxy(authProxy());
    test::ScopedEnv via("HTTPS_PROXY", "http://user:p%40ss@127.0.0.1:" +
                                           std::to_string(proxy.port()));
    auto resp =
        NewTransport(std::chrono::seconds(10))->Do({"GET", url, {}, {}, 100});
    // Granted, then cut: the handshake fails, but not for the credentials.
    ASSERT_FALSE(resp.has_value());
    EXPECT_THAT(resp.error().text(), HasSubstr(": tls: "));
    ASSERT_FALSE(proxy.seen().empty());
    EXPECT_EQ(proxy.seen().back().line, "CONNECT quorin.invalid:8443 HTTP/1.1");
  }
  for (int refusal : {407, 401}) {
    TestServer proxy(authProxy(refusal));
    test::ScopedEnv via("HTTPS_PROXY", "http://user:wrong@127.0.0.1:" +
                                           std::to_string(proxy.port()));
    auto resp =
        NewTransport(std::chrono::seconds(10))->Do({"GET", url, {}, {}, 100});
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().text(),
              "Get \"" + url + "\": the proxy refused the request (" +
                  std::to_string(refusal) +
                  "): check the user and password in HTTPS_PROXY");
  }
}

TEST(ParseURLTest, SplitsGoodURLs) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    int port;
    const char* target;
  } cases[] = {
      {"http://example.com", "http", "example.com", 80, "/"},
      {"HTTPS://Example.com:8443/a/b?c=d#e", "https", "Example.com", 8443,
       "/a/b?c=d"},
      {"http://h:/x", "http", "h", 80, "/x"},
      {"http://h?q=1", "http", "h", 80, "/?q=1"},
      {"https://[::1]:9000/p", "https", "::1", 9000, "/p"},
  };
  for (const Case& c : cases) {
    auto u = ParseURL("GET", c.url);
    ASSERT_TRUE(u.has_value()) << c.url << ": " << u.error().text();
    EXPECT_EQ(u->Scheme, c.scheme) << c.url;
    EXPECT_EQ(u->Host, c.host) << c.url;
    EXPECT_EQ(u->Port, c.port) << c.url;
    EXPECT_EQ(u->Target, c.target) << c.url;
  }
}

#define SCHEME_HINT                                         \
  " (the server URL must start with https://, for example " \
  "https://control.example.com)"

TEST(ParseURLTest, RejectsBadURLsWithClearWords) {
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      // What a blank server URL leaves: nothing named, nothing to correct.
      {"/api/v1/agent/enroll",
       "Post \"/api/v1/agent/enroll\": unsupported protocol scheme \"\""},
      // A server named without a usable scheme is told the form.
      {"ftp://h/x",
       "Post \"ftp://h/x\": unsupported protocol scheme \"ftp\"" SCHEME_HINT},
      {"htps://h/x",
       "Post \"htps://h/x\": unsupported protocol scheme \"htps\"" SCHEME_HINT},
      {"localhost:8080/x",
       "Post \"localhost:8080/x\": unsupported protocol scheme "
       "\"localhost\"" SCHEME_HINT},
      {"127.0.0.1:8080/x",
       "Post \"127.0.0.1:8080/x\": unsupported protocol scheme "
       "\"127.0.0.1\"" SCHEME_HINT},
      {"localhost/x",
       "Post \"localhost/x\": unsupported protocol scheme \"\"" SCHEME_HINT},
      {"http:///x", "Post \"http:///x\": no host in request URL"},
      {"http:/x", "Post \"http:/x\": no host in request URL"},
      {"http://h:99999/",
       "parse \"http://h:99999/\": invalid port \":99999\" after host"},
      {"http://h:x/", "parse \"http://h:x/\": invalid port \":x\" after host"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://a b/", "parse \"http://a b/\": invalid character in URL"},
      {"http://u:secret@h/",
       "Post \"http://u:xxxxx@h/\": user information in URL is not supported"},
  };
  for (const Case& c : cases) {
    auto u = ParseURL("POST", c.url);
    ASSERT_FALSE(u.has_value()) << c.url;
    EXPECT_EQ(u.error().text(), c.error);
  }
}

TEST(BypassProxyTest, LoopbackAndNoProxyEntries) {
  struct Case {
    const char* no_proxy;
    const char* host;
    int port;
    bool bypass;
  } cases[] = {
      {"", "localhost", 80, true},
      {"", "127.0.0.1", 80, true},
      {"", "127.1.2.3", 80, true},
      {"", "::1", 80, true},
      {"", "example.com", 80, false},
      {"", "127.0.0.1.example.com", 80, false},
      {"*", "example.com", 80, true},
      {"example.com", "example.com", 80, true},
      {"example.com", "api.example.com", 80, true},
      {"example.com", "badexample.com", 80, false},
      {".example.com", "api.example.com", 80, true},
      {".example.com", "example.com", 80, true},
      {"*.example.com", "api.example.com", 80, true},
      {"foo.org, EXAMPLE.com ", "Example.COM", 80, true},
      {"example.com:8080", "example.com", 8080, true},
      {"example.com:8080", "example.com", 80, false},
      {"10.0.0.1", "10.0.0.1", 443, true},
      {"[2001:db8::1]", "2001:db8::1", 443, true},
      {"2001:db8::1", "2001:db8::1", 443, true},
      // Every spelling of this machine, whatever NO_PROXY says.
      {"", "localhost.", 80, true},
      {"", "LOCALHOST", 80, true},
      {"", "127.1", 80, true},
      {"", "2130706433", 80, true},
      {"", "0x7f.0.0.1", 80, true},
      {"", "0:0:0:0:0:0:0:1", 80, true},
      {"", "[::1]", 80, true},
      {"", "::ffff:127.0.0.1", 80, true},
      {"", "localhost.example.com", 80, false},
      {"", "128.0.0.1", 80, false},
      // Entries match at a dot boundary only, and names never match
      // addresses.
      {"0.0.1", "10.0.0.1", 80, false},
      {"0.1", "10.0.0.1", 80, false},
      {"ample.com", "example.com", 80, false},
      {"com", "example.com", 80, true},
      {"example.com", "example.com.evil.test", 80, false},
      // Trailing dots on either side.
      {"example.com.", "api.example.com", 80, true},
      {"example.com", "api.example.com.", 80, true},
      {".example.com.", "example.com.", 80, true},
      {"10.0.0.1.", "10.0.0.1", 80, true},
      // Addresses compare as addresses; CIDR entries cover networks.
      {"10.0.0.1", "10.1", 80, true},
      {"10.0.0.1", "10.0.0.10", 80, false},
      {"10.0.0.1", "10.0.1", 80, true},
      {"10.0.0.0/8", "10.20.30.40", 80, true},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      {"10.0.0.0/8", "ten.example", 80, false},
      {"192.168.0.0/16, fd00::/8", "fd00::1234", 443, true},
      {"[fd00::]/8", "[fd00::1]", 443, true},
      {"2001:db8::/32", "2001:db9::1", 443, false},
      {"10.0.0.0/99", "10.0.0.1", 80, false},
      {"[::2]:8080", "::2", 8080, true},
      {"[::2]:8080", "::2", 80, false},
      {"10.0.0.1:80", "10.0.0.1", 80, true},
      {"10.0.0.1:80", "10.0.0.1", 81, false},
      // Blanks, empty entries, "*" anywhere in the list.
      {" \texample.com\t , ,", "example.com", 80, true},
      {"foo.org, *", "example.com", 80, true},
      {"*.*", "example.com", 80, false},
      {",", "example.com", 80, false},
      {".", "example.com", 80, false},
      {"example.com:bad", "example.com", 80, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BypassProxy(c.no_proxy, c.host, c.port), c.bypass)
        << "NO_PROXY=" << c.no_proxy << " host " << c.host << ":" << c.port;
  }
}

TEST(ParseProxyTest, Table) {
  struct Case {
    std::string value;
    std::string host_port, user, password;
    bool has_user = false;
    std::string error = "";  // when set, the setting is refused so
  };
  const Case cases[] = {
      {"http://proxy.test:3128", "proxy.test:3128", "", ""},
      {"proxy.test:3128", "proxy.test:3128", "", ""},
      {"HTTP://Proxy.test/", "Proxy.test:80", "", ""},
      {"http://proxy.test:/", "proxy.test:80", "", ""},
      {"http://[::1]:3128", "[::1]:3128", "", ""},
      {"http://u:p@proxy.test:3128", "proxy.test:3128", "u", "p", true},
      {"u:p@proxy.test:3128", "proxy.test:3128", "u", "p", true},
      {"http://user@proxy.test", "proxy.test:80", "user", "", true},
      {"http://@proxy.test", "proxy.test:80", "", "", true},
      {"http://u%40x:p%3Ass@proxy.test", "proxy.test:80", "u@x", "p:ss", true},
      // The user information runs to the last '@': passwords with '/', '?',
      // '#', '@' or ':' need no escapes.
      {"http://user:pa/ss@host:9", "host:9", "user", "pa/ss", true},
      {"http://user:p?a#s@s:w/d@host:9/", "host:9", "user", "p?a#s@s:w/d", true},
      {"user:pa/ss@host:9", "host:9", "user", "pa/ss", true},
      // Refused, without a word of the user information.
      {"https://proxy.test:3128", "", "", "", false,
       "proxyconnect tcp: unsupported proxy scheme \"https\""},
      {"socks5://u:secret@proxy.test", "", "", "", false,
       "proxyconnect tcp: unsupported proxy scheme \"socks5\""},
      {"http://user:secret@", "", "", "", false,
       "proxyconnect tcp: invalid proxy address \"\""},
      {"http://user:se/cret@host:x", "", "", "", false,
       "proxyconnect tcp: invalid proxy address \"host:x\""},
      {"http://user:secret@host:0", "", "", "", false,
       "proxyconnect tcp: invalid proxy address \"host:0\""},
      {"http://user:secret@host:65536", "", "", "", false,
       "proxyconnect tcp: invalid proxy address \"host:65536\""},
      {"http://user:secret@[::1", "", "", "", false,
       "proxyconnect tcp: invalid proxy address \"[::1\""},
      {"http://user:secret@a:b:1", "", "", "", false,
       "proxyconnect tcp: invalid proxy address \"a:b:1\""},
      {"user:secret@ho st;x=y:1", "", "", "", false,
       "proxyconnect tcp: invalid proxy address \"ho st;x=y:1\""},
      {"http://", "", "", "", false,
       "proxyconnect tcp: invalid proxy address \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto p = ParseProxy(c.value);
    if (!c.error.empty()) {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().text(), c.error);
      EXPECT_EQ(p.error().text().find("secret"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error().text();
    EXPECT_EQ(p->HostPort, c.host_port);
    EXPECT_EQ(p->HasUser, c.has_user);
    EXPECT_EQ(p->User, c.user);
    EXPECT_EQ(p->Password, c.password);
  }
  // A long address is quoted cut, like every outside value.
  std::string big = "http://u:secret@";
  big.append(5000, 'h').append(":x");
  auto p = ParseProxy(big);
  ASSERT_FALSE(p.has_value());
  std::string want = "proxyconnect tcp: invalid proxy address \"";
  want.append(200, 'h').append("\"...");
  EXPECT_EQ(p.error().text(), want);
}

TEST(ErrorPrefixTest, HidesPasswordsAndCutsLongURLs) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://h/x", "Get \"http://h/x\": "},
      {"http://u:secret@h/x", "Get \"http://u:xxxxx@h/x\": "},
      {"http://u@h/x", "Get \"http://u@h/x\": "},
      // A password with '/' would otherwise read as a port and a path.
      {"http://u:se/cret@h/x", "Get \"http://u:xxxxx@h/x\": "},
      // An '@' in the path of a URL with a port is no user information.
      {"http://h:8080/users/a:b@c", "Get \"http://h:8080/users/a:b@c\": "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorPrefix("GET", c.url), c.want) << c.url;
  }
  auto bad = ParseURL("POST", "http://u:se/cret@h/x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text().find("cret"), std::string::npos)
      << bad.error().text();

  std::string long_url = "http://h/";
  long_url.append(70 * 1024, 'p');
  std::string want = "Get \"http://h/";
  want.append(200 - 9, 'p').append("\"...: ");
  EXPECT_EQ(ErrorPrefix("GET", long_url), want);
}

}  // namespace
}  // namespace quorin::net
