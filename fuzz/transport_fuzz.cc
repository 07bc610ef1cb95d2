// libFuzzer target for the POSIX HTTP transport, with the fuzzer playing the
// server over socket pairs. One transport sends two requests; the server
// answers the first with the first scripted bytes and every later request
// with the second. Invariants:
//   - no body is longer than its request's ReadLimit;
//   - the second answer is the one a fresh transport gets for the same
//     request from a server that sends only the second script: whether the
//     connection was reused or not, nothing of the first answer (bytes past
//     its end, say) leaks into the second;
//   - no request waits for its time limit: the server closes the connection
//     after an answer whenever the client still wants bytes from it.
//
// Input: an option byte for each request (DrawAsk); a byte whose bit 0
// closes the connection after the first answer in any case and whose bit 1
// holds back the bytes past the first answer's end until the first request
// has returned; then the first script, "###" and the second.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/http_posix.h"
#include "net/http_wire.h"

namespace {

namespace net = quorin::net;
namespace wire = quorin::net::wire;

constexpr auto kTimeLimit = std::chrono::seconds(10);
constexpr const char* kURL = "http://fuzz.test:8080/api";
// Between the two scripts in the input.
constexpr std::string_view kNext = "###";

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "transport_fuzz: %s\n", what);
  std::abort();
}

struct Ask {
  std::string Method;
  size_t ReadLimit = 0;
  int SkipBodyStatus = 0;
};

// One option byte: bit 0 HEAD (else GET); bits 1-2 the ReadLimit: 0,
// 1 + 8 * bits 5-7, 4096 or 1 MiB; bits 3-4 SkipBodyStatus: none, none, 200
// or 204.
Ask DrawAsk(uint8_t bits) {
  Ask a;
  a.Method = bits & 1 ? "HEAD" : "GET";
  const size_t limits[] = {0, 1 + 8 * static_cast<size_t>(bits >> 5), 4096,
                           1 << 20};
  a.ReadLimit = limits[(bits >> 1) & 3];
  const int skips[] = {0, 0, 200, 204};
  a.SkipBodyStatus = skips[(bits >> 3) & 3];
  return a;
}

// Whether a client that asked `ask` and got all of `answer` ends the exchange
// without waiting for more bytes or for the connection's close: the server
// keeps the connection open then, so that it can be reused. This mirrors the
// transport's rules; where they differ, a request waits for its time limit
// and the run stops there.
bool ClientStops(std::string answer, const Ask& ask) {
  for (;;) {
    size_t end = wire::HeadEnd(answer);
    if (end == 0) return false;
    auto head = wire::ParseResponseHead(std::string_view(answer).substr(0, end),
                                        ask.Method == "HEAD");
    if (!head) return true;
    answer.erase(0, end);
    if (head->Status < 200 && head->Status != 101) continue;
    size_t limit = head->Status == ask.SkipBodyStatus ? 0 : ask.ReadLimit;
    if (head->Body == wire::Framing::kNone || limit == 0) return true;
    switch (head->Body) {
      case wire::Framing::kLength:
        return answer.size() >= std::min<uint64_t>(head->Length, limit);
      case wire::Framing::kChunked: {
        wire::ChunkedDecoder chunked;
        std::string body;
        auto used = chunked.Feed(answer, &body);
        return !used || chunked.Done() || body.size() >= limit;
      }
      default:
        return answer.size() >= limit;
    }
  }
}

// The first answer's delivery.
struct First {
  bool keep = false;  // the connection stays open after it
  // Where the bytes start that are sent only once the first request has
  // returned (npos: none are held back): bytes past the end of an answer
  // that reach the client after it read the answer, not with it.
  size_t late = std::string::npos;
};

// The server side of one transport's life. Connections arrive through a
// pipe from the transport's connect step; a request is answered once its
// head is in, request n with scripts[min(n, last)], and the connection is
// closed after the answer unless it was the first and first.keep is set.
class Server {
 public:
  Server(std::vector<std::string> scripts, First first)
      : scripts_(std::move(scripts)), first_(first) {
    Check(pipe2(events_, O_CLOEXEC) == 0 && pipe2(acks_, O_CLOEXEC) == 0,
          "pipe");
  }
  ~Server() {
    for (const Peer& p : peers_) close(p.fd);
    for (int fd : {events_[0], events_[1], acks_[0], acks_[1]}) close(fd);
  }

  // The transport's connect step: one end of a new socket pair, the other
  // end handed to Run.
  net::internal::ConnectFn Connect() {
    return [this](const std::string&, int, net::internal::Deadline,
                  std::stop_token) {
      int fds[2];
      Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0,
            "socketpair");
      Check(fcntl(fds[0], F_SETFL, O_NONBLOCK) == 0, "fcntl");
      post(fds[1]);
      net::internal::Connected c;
      c.Fd = fds[0];
      return c;
    };
  }

  // From the client between two requests: the late bytes go out now.
  void Between() {
    post(kBetween);
    char ack;
    Check(read(acks_[0], &ack, 1) == 1, "ack read");
  }

  // From the client after its last request: Run returns.
  void Done() { post(kDone); }

  // A later request came on the connection of the first.
  bool reused() const { return reused_; }

  void Run() {
    for (;;) {
      std::vector<pollfd> fds{{events_[0], POLLIN, 0}};
      for (const Peer& p : peers_) fds.push_back({p.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) {
        Check(errno == EINTR, "poll");
        continue;
      }
      // fds[i + 1] is peers_[i].
      std::vector<Peer> open;
      for (size_t i = 0; i < peers_.size(); ++i) {
        Peer& p = peers_[i];
        if (fds[i + 1].revents == 0 || serve(p)) {
          open.push_back(std::move(p));
        } else {
          close(p.fd);
        }
      }
      peers_ = std::move(open);
      if (fds[0].revents == 0) continue;
      int event = 0;
      Check(read(events_[0], &event, sizeof event) == sizeof event,
            "pipe read");
      if (event == kDone) return;
      if (event == kBetween) {
        sendLate();
        Check(write(acks_[1], "", 1) == 1, "ack write");
        continue;
      }
      peers_.push_back(Peer{event, {}, false});
    }
  }

 private:
  static constexpr int kDone = -1;
  static constexpr int kBetween = -2;

  struct Peer {
    int fd;
    std::string in;
    bool first;  // the first request came on this connection
  };

  void post(int event) {
    Check(write(events_[1], &event, sizeof event) == sizeof event,
          "pipe write");
  }

  static bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t put = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;  // the client left
      data.remove_prefix(static_cast<size_t>(put));
    }
    return true;
  }

  // Reads what the client sent and answers each whole request head; false
  // once the connection is to be closed.
  bool serve(Peer& p) {
    char buf[4096];
    ssize_t n = recv(p.fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    p.in.append(buf, static_cast<size_t>(n));
    for (size_t end; (end = p.in.find("\r\n\r\n")) != std::string::npos;) {
      p.in.erase(0, end + 4);
      const size_t n_req = requests_++;
      const std::string& script =
          scripts_[std::min(n_req, scripts_.size() - 1)];
      if (n_req != 0) {
        reused_ |= p.first;
        sendAll(p.fd, script);
        return false;
      }
      p.first = true;
      const bool held = first_.late < script.size();
      if (!sendAll(p.fd, std::string_view(script).substr(0, first_.late))) {
        return false;
      }
      if (held) continue;  // sendLate closes it when it must
      if (!first_.keep) return false;
    }
    return true;
  }

  void sendLate() {
    const std::string& script = scripts_[0];
    if (first_.late >= script.size()) return;
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
      if (!it->first) continue;
      if (!sendAll(it->fd, std::string_view(script).substr(first_.late)) ||
          !first_.keep) {
        close(it->fd);
        peers_.erase(it);
      }
      return;
    }
  }

  std::vector<std::string> scripts_;
  const First first_;
  int events_[2];  // connections and client events, to Run
  int acks_[2];    // Run's answer to Between
  std::vector<Peer> peers_;
  size_t requests_ = 0;
  bool reused_ = false;
};

// The thread the transport runs on, kept for the whole process: a thread
// started and ended per input costs more than the exchange itself.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}

  void Run(std::function<void()> job) {
    std::lock_guard lock(mu_);
    job_ = std::move(job);
    cv_.notify_all();
  }

  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !job_; });
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return static_cast<bool>(job_); });
      lock.unlock();
      job_();
      lock.lock();
      job_ = nullptr;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  std::thread thread_;  // last: starts once the rest is there
};

Worker& ClientThread() {
  static Worker* const worker = new Worker;  // runs until the process ends
  return *worker;
}

net::Request MakeRequest(const Ask& a) {
  net::Request r;
  r.Method = a.Method;
  r.URL = kURL;
  r.ReadLimit = a.ReadLimit;
  r.SkipBodyStatus = a.SkipBodyStatus;
  return r;
}

// One transport sends `asks` in turn to a server playing `scripts`.
// *reused: a later request came on the connection of the first.
std::vector<quorin::Result<net::Response>> Exchange(
    std::vector<std::string> scripts, First first, const std::vector<Ask>& asks,
    bool* reused = nullptr) {
  Server server(std::move(scripts), first);
  auto transport =
      net::internal::NewTransportWith(kTimeLimit, server.Connect());
  std::vector<quorin::Result<net::Response>> out;
  ClientThread().Run([&] {
    for (const Ask& a : asks) {
      if (!out.empty()) server.Between();
      out.push_back(transport->Do(MakeRequest(a)));
    }
    server.Done();
  });
  server.Run();
  ClientThread().Wait();
  if (reused) *reused = server.reused();
  return out;
}

void CheckAnswer(const quorin::Result<net::Response>& r, const Ask& a) {
  // The texts of the transport's time limit (an answer may quote any text).
  if (!r) {
    Check(!r.error().text().ends_with(
              "time limit of 10s exceeded while awaiting the answer"),
          "a request waited for its time limit");
    return;
  }
  Check(r->BodyError != "time limit of 10s exceeded while reading the body",
        "a body read waited for its time limit");
  Check(r->Body.size() <= a.ReadLimit, "a body is longer than its ReadLimit");
  if (r->Status == a.SkipBodyStatus) {
    Check(r->Body.empty(), "a body was read for SkipBodyStatus");
  }
}

bool Same(const quorin::Result<net::Response>& a,
          const quorin::Result<net::Response>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error().text() == b.error().text();
  return a->Status == b->Status && a->Body == b->Body &&
         a->BodyError == b->BodyError;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every request goes straight to the fuzzer's server.
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                           "https_proxy", "NO_PROXY", "no_proxy"}) {
    unsetenv(name);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const Ask ask1 = DrawAsk(data[0]);
  const Ask ask2 = DrawAsk(data[1]);
  const bool close_first = data[2] & 1;
  const bool hold_back = data[2] & 2;
  const std::string_view scripts(reinterpret_cast<const char*>(data + 3),
                                 size - 3);
  size_t mark = scripts.find(kNext);
  std::string script1(scripts.substr(0, mark));
  std::string script2(mark == std::string_view::npos
                          ? std::string_view()
                          : scripts.substr(mark + kNext.size()));

  First first;
  first.keep = !close_first && ClientStops(script1, ask1);
  if (hold_back && ClientStops(script1, ask1)) {
    // The shortest prefix the client is content with goes out first.
    size_t lo = 0, hi = script1.size();
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (ClientStops(script1.substr(0, mid), ask1)) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    first.late = lo;
  }

  bool reused = false;
  auto both = Exchange({script1, script2}, first, {ask1, ask2}, &reused);
  CheckAnswer(both[0], ask1);
  CheckAnswer(both[1], ask2);
  // On a new connection the second answer is the reference by construction.
  if (!reused) return 0;
  auto alone = Exchange({script2}, First{}, {ask2});
  Check(Same(both[1], alone[0]),
        "the second answer differs from the same answer on a new connection");
  return 0;
}
