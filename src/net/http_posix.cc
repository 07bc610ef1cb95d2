// HTTP/1.1 transport on POSIX sockets (TLS through tls_posix.h): one request
// at a time, one idle connection kept for the next request to the same place.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "net/conn_posix.h"
#include "net/host_port.h"
#include "net/http.h"
#include "net/http_internal.h"
#include "net/http_posix.h"
#include "net/http_wire.h"
#include "net/proxy.h"
#include "net/tls_posix.h"
#include "net/url.h"
#include "platform/os_error.h"

namespace quorin::net {
namespace {

// A proxy as the transport uses it: where to connect, the credentials that
// go to it, and the variable it came from (which a refusal names).
struct Proxy {
  ProxySetting Setting;
  std::string Variable;
};

Result<Proxy> proxyFrom(std::string_view raw, std::string variable) {
  auto setting = ParseProxy(raw);
  if (!setting) return Fail(setting.error());
  return Proxy{std::move(*setting), std::move(variable)};
}

// Everything about a request that needs no connection: its route and the
// bytes to send.
struct Plan {
  ParsedURL URL;
  std::optional<Proxy> Via;  // the proxy, if any
  std::string Message;       // head and body
  std::string Key;           // where a connection for it leads
};

// An answer head as it arrived, with the connection that carries its body.
struct Answer {
  std::unique_ptr<Conn> Connection;
  wire::ResponseHead Head;
  std::string Rest;  // bytes read past the head
};

// Takes an answer's body as it arrives: follows its framing and keeps at
// most `limit` bytes in resp->Body.
class BodySink {
 public:
  BodySink(const wire::ResponseHead& head, size_t limit, Response* resp)
      : head_(head), limit_(limit), resp_(resp), remaining_(head.Length) {
    // An announced length is room taken once, not grown into by doubling
    // (which copies the body and touches half as much memory again).
    if (head.Body == wire::Framing::kLength) {
      resp->Body.reserve(static_cast<size_t>(
          std::min<uint64_t>(head.Length, static_cast<uint64_t>(limit))));
    }
  }

  // False on a broken coding; resp->BodyError then says why, and what
  // decoded before the fault stays in the body.
  bool Take(std::string_view data) {
    switch (head_.Body) {
      case wire::Framing::kLength: {
        size_t n = data.size() > remaining_ ? static_cast<size_t>(remaining_)
                                            : data.size();
        remaining_ -= n;
        extra_ |= n < data.size();
        complete_ = remaining_ == 0;
        keep(data.substr(0, n));
        return true;
      }
      case wire::Framing::kChunked: {
        std::string decoded;
        auto used = chunked_.Feed(data, &decoded);
        keep(decoded);
        if (!used) {
          resp_->BodyError = used.error().text();
          return false;
        }
        extra_ |= *used < data.size();
        complete_ = chunked_.Done();
        return true;
      }
      default:
        keep(data);
        return true;
    }
  }
  // The framing's end was reached.
  bool complete() const { return complete_; }
  // The limit was reached before the end: nothing more is wanted.
  bool full() const {
    return cut_ || (resp_->Body.size() == limit_ && !complete_);
  }
  // Bytes came after the end of the body.
  bool extra() const { return extra_; }

 private:
  void keep(std::string_view data) {
    std::string& body = resp_->Body;
    size_t room = limit_ - body.size();
    cut_ |= data.size() > room;
    body.append(data.substr(0, room));
  }

  const wire::ResponseHead& head_;
  const size_t limit_;
  Response* resp_;
  uint64_t remaining_;  // of a body with a length
  wire::ChunkedDecoder chunked_;
  bool complete_ = false, cut_ = false, extra_ = false;
};

class PosixTransport : public Transport {
 public:
  PosixTransport(std::chrono::milliseconds timeout, internal::ConnectFn connect)
      : timeout_(timeout),
        connect_(std::move(connect)),
        proxy_env_(ReadProxyEnv()) {}

  Result<Response> Do(const Request& req) override;

 private:
  Result<Plan> plan(const Request& req, ParsedURL url) const;
  Result<Answer> exchange(const Request& req, const Plan& p, Deadline deadline);
  Status sendAndReadHead(const Request& req, const Plan& p, Deadline deadline,
                         Answer* a, bool* stale);
  Result<Response> finish(const Request& req, Answer a, const std::string& key,
                          Deadline deadline);

  Result<std::unique_ptr<Conn>> open(const Plan& p, Deadline deadline,
                                     const std::stop_token& stop);
  Status tunnel(Conn& c, const ParsedURL& url, const Proxy& proxy,
                Deadline deadline);
  Result<size_t> readHead(Conn& c, std::string* buf, Deadline deadline, Io* io);
  void readBody(Conn& c, const wire::ResponseHead& head, std::string_view rest,
                size_t limit, Deadline deadline, Response* resp,
                bool* reusable);

  std::string timeoutText() const {
    return internal::TimeLimitText(timeout_, "awaiting the answer");
  }
  static std::string lostText(const Conn& c) {
    const std::string& why = c.error();
    return why.starts_with("tls: ") ? why : "connection lost: " + why;
  }
  // Why a read or write that did not give kOk failed.
  std::string ioText(Io io, const Conn& c) const {
    switch (io) {
      case Io::kTimeout:
        return timeoutText();
      case Io::kCanceled:
        return internal::kCanceledText;
      default:
        return lostText(c);
    }
  }

  const std::chrono::milliseconds timeout_;
  const internal::ConnectFn connect_;
  const ProxyEnv proxy_env_;
  std::mutex mu_;
  std::unique_ptr<tls::Context> tls_;  // made on the first https request
  std::unique_ptr<Conn> idle_;
  std::string idle_key_;  // where idle_ leads
};

Result<Response> PosixTransport::Do(const Request& req) {
  auto url = ParseURL(req.Method, req.URL);
  if (!url) return Fail(url.error());
  const std::string prefix = ErrorPrefix(req.Method, req.URL);
  std::lock_guard lock(mu_);
  const Deadline deadline = std::chrono::steady_clock::now() + timeout_;
  if (req.Cancel.stop_requested())
    return Fail(prefix + internal::kCanceledText);

  auto p = plan(req, std::move(*url));
  if (!p) return Fail(Error::Prefix(prefix, p.error()));
  auto answer = exchange(req, *p, deadline);
  if (!answer) return Fail(Error::Prefix(prefix, answer.error()));
  // A plain-HTTP request through a proxy that answers 407 never reached the
  // server: an error that says which setting to fix, not a status for the
  // caller. (Through a tunnel, the answer is the server's own.)
  if (p->Via && p->URL.Scheme == "http" &&
      internal::IsProxyAuthRefusal(answer->Head.Status, false)) {
    return Fail(prefix + internal::ProxyRefusedText(answer->Head.Status,
                                                    p->Via->Variable));
  }
  auto resp = finish(req, std::move(*answer), p->Key, deadline);
  if (!resp) return Fail(Error::Prefix(prefix, resp.error()));
  return resp;
}

Result<Plan> PosixTransport::plan(const Request& req, ParsedURL url) const {
  Plan p;
  if (const std::string& raw = proxy_env_.For(url); !raw.empty()) {
    auto proxy = proxyFrom(raw, proxy_env_.NameFor(url));
    if (!proxy) return Fail(proxy.error());
    p.Via = std::move(*proxy);
  }
  std::string host = url.HostPort;
  if (host.ends_with(':')) host.pop_back();  // "http://h:/" names port 80
  // Through an http proxy the request names the whole URL and carries the
  // proxy's credentials; https goes through a tunnel and carries neither.
  const bool absolute = p.Via && url.Scheme == "http";
  std::string extra;
  if (absolute && p.Via->Setting.HasUser) {
    extra = "Proxy-Authorization: " + p.Via->Setting.BasicAuth + "\r\n";
  }
  auto head = wire::RequestHead(
      req.Method,
      absolute ? url.Scheme + "://" + host + url.Target : url.Target, host,
      req.Headers, req.Body, extra);
  if (!head) return Fail(head.error());
  p.Message = std::move(*head);
  if (req.Body) p.Message += *req.Body;
  p.Key = url.Scheme + "://" + url.Host + ":" + std::to_string(url.Port) +
          (p.Via ? " via " + p.Via->Setting.HostPort : "");
  p.URL = std::move(url);
  return p;
}

// Sends the request and reads the answer head, on the idle connection when
// it leads to the same place. That one may have been closed by the server
// while it sat idle: when it fails before any of the answer arrived, the
// request goes once more on a new connection.
Result<Answer> PosixTransport::exchange(const Request& req, const Plan& p,
                                        Deadline deadline) {
  Answer a;
  bool reused = false;
  if (idle_ && idle_key_ == p.Key && idle_->Reusable()) {
    a.Connection = std::move(idle_);
    a.Connection->SetStop(req.Cancel);
    reused = true;
  }
  idle_.reset();
  for (;;) {
    if (!a.Connection) {
      auto opened = open(p, deadline, req.Cancel);
      if (!opened) return Fail(opened.error());
      a.Connection = std::move(*opened);
    }
    bool stale = false;
    Status st = sendAndReadHead(req, p, deadline, &a, &stale);
    if (st) return a;
    if (!reused || !stale) return Fail(st.error());
    reused = false;
    a.Connection.reset();
  }
}

// *stale: it failed the way a connection closed while idle fails, lost
// before any of the answer arrived.
Status PosixTransport::sendAndReadHead(const Request& req, const Plan& p,
                                       Deadline deadline, Answer* a,
                                       bool* stale) {
  Conn& c = *a->Connection;
  Io io = c.WriteAll(p.Message, deadline);
  if (io != Io::kOk) {
    *stale = io == Io::kError;
    return Fail(ioText(io, c));
  }
  std::string& buf = a->Rest;
  buf.clear();
  for (;;) {
    auto end = readHead(c, &buf, deadline, &io);
    if (!end) {
      const bool unanswered =
          buf.empty() && (io == Io::kEOF || io == Io::kError);
      *stale = unanswered;
      if (unanswered && internal::MayExpectHttps(p.URL, p.Via.has_value())) {
        return Fail(io == Io::kEOF
                        ? "EOF (the server closed the connection without "
                          "answering; " +
                              std::string(internal::kExpectsHttpsHint) + ")"
                        : lostText(c) + " (" +
                              std::string(internal::kExpectsHttpsHint) + ")");
      }
      return Fail(end.error());
    }
    auto head = wire::ParseResponseHead(std::string_view(buf).substr(0, *end),
                                        req.Method == "HEAD");
    if (!head) return Fail(head.error());
    buf.erase(0, *end);
    // Interim answers (100 Continue, 103 Early Hints) precede the real one.
    if (head->Status >= 200 || head->Status == 101) {
      a->Head = *head;
      return {};
    }
  }
}

// Reads the body as far as the caller wants it, and keeps the connection
// for the next request when the answer left it clean.
Result<Response> PosixTransport::finish(const Request& req, Answer a,
                                        const std::string& key,
                                        Deadline deadline) {
  Response resp;
  resp.Status = a.Head.Status;
  const size_t limit = a.Head.Status == req.SkipBodyStatus ? 0 : req.ReadLimit;
  bool reusable = a.Head.KeepAlive && a.Head.Status != 101;
  if (a.Head.Body == wire::Framing::kNone) {
    reusable = reusable && a.Rest.empty();
  } else if (limit == 0) {
    reusable = false;  // nobody wants the body: drop it with the connection
  } else {
    bool clean = false;
    readBody(*a.Connection, a.Head, a.Rest, limit, deadline, &resp, &clean);
    reusable = reusable && clean;
    // A body cut short by a stop request is no answer to act on.
    if (req.Cancel.stop_requested()) return Fail(internal::kCanceledText);
  }
  if (reusable) {
    idle_ = std::move(a.Connection);
    idle_key_ = key;
  }
  return resp;
}

// Reads until `buf` holds a whole head; its length, or an error text (with
// *io telling what happened, for the caller's retry rule).
Result<size_t> PosixTransport::readHead(Conn& c, std::string* buf,
                                        Deadline deadline, Io* io) {
  char chunk[16 * 1024];
  for (;;) {
    if (size_t end = wire::HeadEnd(*buf); end != 0) {
      *io = Io::kOk;
      return end;
    }
    if (buf->size() > wire::kMaxHeadSize) {
      *io = Io::kError;
      return Fail(std::string(internal::kHeadTooLongText));
    }
    size_t got = 0;
    *io = c.Read(chunk, sizeof chunk, &got, deadline);
    switch (*io) {
      case Io::kOk:
        buf->append(chunk, got);
        break;
      case Io::kEOF:
        return Fail(buf->empty()
                        ? "EOF (the server closed the connection without "
                          "answering)"
                        : "unexpected EOF in the answer head");
      default:
        return Fail(ioText(*io, c));
    }
  }
}

Result<std::unique_ptr<Conn>> PosixTransport::open(
    const Plan& p, Deadline deadline, const std::stop_token& stop) {
  const Proxy* proxy = p.Via ? &*p.Via : nullptr;
  const std::string& host = proxy ? proxy->Setting.Host : p.URL.Host;
  internal::Connected c =
      connect_(host, proxy ? proxy->Setting.Port : p.URL.Port, deadline, stop);
  if (c.Fd < 0) {
    if (c.Canceled) return Fail(internal::kCanceledText);
    if (c.TimedOut) return Fail(timeoutText());
    std::string what =
        c.LookupFailed
            ? "lookup " + host + ": " + c.Detail
            : "dial tcp " + (proxy ? proxy->Setting.HostPort : p.URL.HostPort) +
                  ": " +
                  (c.SysErrno != 0 ? platform::OsErrorText(c.SysErrno)
                                   : c.Detail);
    return Fail(proxy ? "proxyconnect tcp: " + what : what);
  }
  auto conn = std::make_unique<Conn>(c.Fd);
  conn->SetStop(stop);
  if (p.URL.Scheme != "https") return conn;

  if (proxy) {
    if (Status st = tunnel(*conn, p.URL, *proxy, deadline); !st) {
      return Fail(st.error());
    }
  }
  if (!tls_) {
    auto ctx = tls::Context::New();
    if (!ctx) return Fail(ctx.error());
    tls_ = std::move(*ctx);
  }
  Io io = conn->StartTLS(*tls_, p.URL.Host, deadline);
  if (io == Io::kError) return Fail(conn->error());
  if (io != Io::kOk) return Fail(ioText(io, *conn));
  return conn;
}

// Asks the proxy for a tunnel to the URL's host; TLS then runs end to end
// inside it.
Status PosixTransport::tunnel(Conn& c, const ParsedURL& url, const Proxy& proxy,
                              Deadline deadline) {
  const std::string authority =
      JoinHostPort(url.Host, std::to_string(url.Port));
  std::string head =
      "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (proxy.Setting.HasUser) {
    head += "Proxy-Authorization: " + proxy.Setting.BasicAuth + "\r\n";
  }
  head += "\r\n";
  Io io = c.WriteAll(head, deadline);
  if (io == Io::kError) return Fail("proxyconnect tcp: " + lostText(c));
  if (io != Io::kOk) return Fail(ioText(io, c));
  std::string buf;
  auto end = readHead(c, &buf, deadline, &io);
  if (!end) {
    if (io == Io::kTimeout || io == Io::kCanceled) return Fail(end.error());
    return Fail(Error::Prefix("proxyconnect tcp: ", end.error()));
  }
  auto answer =
      wire::ParseResponseHead(std::string_view(buf).substr(0, *end), false);
  if (!answer) return Fail(Error::Prefix("proxyconnect tcp: ", answer.error()));
  if (internal::IsProxyAuthRefusal(answer->Status, true)) {
    return Fail(internal::ProxyRefusedText(answer->Status, proxy.Variable));
  }
  if (answer->Status < 200 || answer->Status > 299) {
    return Fail("proxyconnect tcp: the proxy refused the tunnel: HTTP " +
                std::to_string(answer->Status));
  }
  if (buf.size() != *end) {
    return Fail("proxyconnect tcp: the proxy sent data before the tunnel");
  }
  return {};
}

// Reads the body as framed, keeping at most `limit` bytes. *reusable: the
// framing's end was reached with nothing after it, so the connection may
// carry another request.
void PosixTransport::readBody(Conn& c, const wire::ResponseHead& head,
                              std::string_view rest, size_t limit,
                              Deadline deadline, Response* resp,
                              bool* reusable) {
  *reusable = false;
  BodySink sink(head, limit, resp);
  if (!sink.Take(rest)) return;
  char chunk[16 * 1024];
  while (!sink.complete() && !sink.full()) {
    size_t got = 0;
    Io io = c.Read(chunk, sizeof chunk, &got, deadline);
    if (io == Io::kOk) {
      if (!sink.Take(std::string_view(chunk, got))) return;
      continue;
    }
    // Only a clean close ends a body framed by the end of the connection:
    // TLS without its close_notify may be an attacker's cut.
    if (io == Io::kEOF && head.Body == wire::Framing::kUntilClose &&
        !c.truncated()) {
      return;
    }
    if (io == Io::kEOF) {
      resp->BodyError = "unexpected EOF";
    } else if (io == Io::kTimeout) {
      resp->BodyError = internal::TimeLimitText(timeout_, "reading the body");
    } else {
      resp->BodyError = ioText(io, c);
    }
    return;
  }
  *reusable = sink.complete() && !sink.extra();
}

}  // namespace

std::unique_ptr<Transport> NewTransport(std::chrono::milliseconds timeout) {
  return internal::NewTransportWith(timeout, internal::ConnectTCP);
}

namespace internal {

std::unique_ptr<Transport> NewTransportWith(std::chrono::milliseconds timeout,
                                            ConnectFn connect) {
  return std::make_unique<PosixTransport>(timeout, std::move(connect));
}

}  // namespace internal

}  // namespace quorin::net
