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
#include "net/dial.h"
#include "net/dial_posix.h"
#include "net/http.h"
#include "net/http_internal.h"
#include "net/http_wire.h"
#include "net/tls_posix.h"
#include "platform/os_error.h"

namespace quorin::net {
namespace {

using internal::LimitText;
using internal::PercentDecode;

// A proxy from HTTP_PROXY / HTTPS_PROXY: "http://user:pass@host:port", the
// scheme optional as with every other tool that reads these variables.
struct Proxy {
  std::string Host;
  int Port = 0;
  std::string HostPort;  // for error texts
  std::string Auth;      // "Basic ..." or empty
};

Result<Proxy> parseProxy(std::string_view raw) {
  std::string_view rest = raw;
  size_t scheme_end = rest.find("://");
  if (scheme_end != std::string_view::npos) {
    std::string scheme(rest.substr(0, scheme_end));
    for (char& c : scheme) c = static_cast<char>(std::tolower(c));
    if (scheme != "http") {
      return Fail("proxyconnect tcp: unsupported proxy scheme " + Quote(scheme));
    }
    rest.remove_prefix(scheme_end + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  Proxy out;
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view user_info = rest.substr(0, at);
    size_t colon = user_info.find(':');
    std::string creds = PercentDecode(user_info.substr(0, colon));
    creds += ':';
    if (colon != std::string_view::npos) {
      creds += PercentDecode(user_info.substr(colon + 1));
    }
    out.Auth = "Basic " + wire::Base64(creds);
    rest.remove_prefix(at + 1);
  }
  // Without a port an http proxy listens on the http port.
  bool has_port = rest.starts_with("[")
                      ? rest.find("]:") != std::string_view::npos
                      : rest.find(':') != std::string_view::npos;
  std::string address(rest);
  if (!has_port) address += ":80";
  auto hp = net::SplitHostPort(address);
  if (!hp || hp->Host.empty() || hp->Port == 0) {
    return Fail("proxyconnect tcp: invalid proxy address " + Quote(rest));
  }
  out.Host = hp->Host;
  out.Port = hp->Port;
  out.HostPort = std::string(rest);
  return out;
}

class PosixTransport : public Transport {
 public:
  explicit PosixTransport(std::chrono::milliseconds timeout)
      : timeout_(timeout), proxy_env_(ReadProxyEnv()) {}

  Result<Response> Do(const Request& req) override;

 private:
  std::string timeoutText() const {
    return "time limit of " + LimitText(timeout_) +
           " exceeded while awaiting the answer";
  }
  std::string lostText(const Conn& c) const {
    const std::string& why = c.error();
    return why.starts_with("tls: ") ? why : "connection lost: " + why;
  }
  Result<std::unique_ptr<Conn>> open(const ParsedURL& url, const Proxy* proxy,
                                     Deadline deadline,
                                     const std::stop_token& stop);
  Result<size_t> readHead(Conn& c, std::string* buf, Deadline deadline,
                          Io* io);
  void readBody(Conn& c, const wire::ResponseHead& head, std::string rest,
                size_t limit, Deadline deadline, Response* resp,
                bool* complete);

  const std::chrono::milliseconds timeout_;
  const ProxyEnv proxy_env_;
  std::mutex mu_;
  std::unique_ptr<tls::Context> tls_;  // made on the first https request
  std::unique_ptr<Conn> idle_;
  std::string idle_key_;  // where idle_ leads
};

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
      return Fail("the answer head is too long");
    }
    size_t got = 0;
    *io = c.Read(chunk, sizeof chunk, &got, deadline);
    switch (*io) {
      case Io::kOk:
        buf->append(chunk, got);
        break;
      case Io::kTimeout:
        return Fail(timeoutText());
      case Io::kCanceled:
        return Fail(internal::kCanceledText);
      case Io::kEOF:
        return Fail(buf->empty()
                        ? "EOF (the server closed the connection without "
                          "answering)"
                        : "unexpected EOF in the answer head");
      case Io::kError:
        return Fail(lostText(c));
    }
  }
}

Result<std::unique_ptr<Conn>> PosixTransport::open(
    const ParsedURL& url, const Proxy* proxy, Deadline deadline,
    const std::stop_token& stop) {
  const std::string& host = proxy ? proxy->Host : url.Host;
  internal::Connected c = internal::ConnectTCP(
      host, proxy ? proxy->Port : url.Port, deadline, stop);
  if (c.fd < 0) {
    if (c.canceled) return Fail(internal::kCanceledText);
    if (c.timed_out) return Fail(timeoutText());
    std::string what =
        c.lookup_failed
            ? "lookup " + host + ": " + c.detail
            : "dial tcp " + (proxy ? proxy->HostPort : url.HostPort) + ": " +
                  (c.sys_errno != 0 ? platform::OsErrorText(c.sys_errno) : c.detail);
    return Fail(proxy ? "proxyconnect tcp: " + what : what);
  }
  auto conn = std::make_unique<Conn>(c.fd);
  conn->SetStop(stop);
  if (url.Scheme != "https") return conn;

  if (proxy) {
    // A tunnel through the proxy; TLS then runs end to end inside it.
    std::string authority = net::JoinHostPort(url.Host, std::to_string(url.Port));
    std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " +
                       authority + "\r\n";
    if (!proxy->Auth.empty()) {
      head += "Proxy-Authorization: " + proxy->Auth + "\r\n";
    }
    head += "\r\n";
    Io io = conn->WriteAll(head, deadline);
    if (io == Io::kTimeout) return Fail(timeoutText());
    if (io == Io::kCanceled) return Fail(internal::kCanceledText);
    if (io != Io::kOk) return Fail("proxyconnect tcp: " + lostText(*conn));
    std::string buf;
    auto end = readHead(*conn, &buf, deadline, &io);
    if (!end) {
      if (io == Io::kTimeout || io == Io::kCanceled) return Fail(end.error());
      return Fail(Error::Prefix("proxyconnect tcp: ", end.error()));
    }
    auto answer = wire::ParseResponseHead(std::string_view(buf).substr(0, *end),
                                          false);
    if (!answer) return Fail(Error::Prefix("proxyconnect tcp: ", answer.error()));
    if (answer->Status < 200 || answer->Status > 299) {
      return Fail("proxyconnect tcp: the proxy refused the tunnel: HTTP " +
                  std::to_string(answer->Status));
    }
    if (buf.size() != *end) {
      return Fail("proxyconnect tcp: the proxy sent data before the tunnel");
    }
  }
  if (!tls_) {
    auto ctx = tls::Context::New();
    if (!ctx) return Fail(ctx.error());
    tls_ = std::move(*ctx);
  }
  Io io = conn->StartTLS(*tls_, url.Host, deadline);
  if (io == Io::kTimeout) return Fail(timeoutText());
  if (io == Io::kCanceled) return Fail(internal::kCanceledText);
  if (io != Io::kOk) return Fail(conn->error());
  return conn;
}

// Reads the body as framed, keeping at most `limit` bytes. *complete: the
// framing's end was reached with nothing after it, so the connection may
// carry another request.
void PosixTransport::readBody(Conn& c, const wire::ResponseHead& head,
                              std::string rest, size_t limit,
                              Deadline deadline, Response* resp,
                              bool* complete) {
  std::string& body = resp->Body;
  // An announced length is room taken once, not grown into by doubling
  // (which copies the body and touches half as much memory again).
  if (head.Body == wire::Framing::kLength) {
    body.reserve(static_cast<size_t>(
        std::min<uint64_t>(head.Length, static_cast<uint64_t>(limit))));
  }
  uint64_t remaining = head.Length;
  wire::ChunkedDecoder chunked;
  bool cut = false;
  bool extra = false;  // bytes beyond the body's end
  auto keep = [&](std::string_view data) {
    size_t room = limit - body.size();
    if (data.size() > room) cut = true;
    body.append(data.substr(0, room));
    if (body.size() == limit && !*complete) cut = true;
  };
  // Takes arrived bytes; false on a broken coding.
  auto take = [&](std::string_view data) -> bool {
    switch (head.Body) {
      case wire::Framing::kLength: {
        size_t n = data.size() > remaining ? static_cast<size_t>(remaining)
                                           : data.size();
        remaining -= n;
        extra |= n < data.size();
        *complete = remaining == 0;
        keep(data.substr(0, n));
        return true;
      }
      case wire::Framing::kChunked: {
        std::string decoded;
        auto used = chunked.Feed(data, &decoded);
        if (!used) {
          keep(decoded);  // what decoded before the fault stays
          resp->BodyError = used.error().text();
          return false;
        }
        extra |= *used < data.size();
        *complete = chunked.Done();
        keep(decoded);
        return true;
      }
      default:
        keep(data);
        return true;
    }
  };
  *complete = false;
  if (!take(rest)) return;
  char chunk[16 * 1024];
  constexpr uint64_t kDirectRead = 256 * 1024;
  while (!*complete && !cut) {
    size_t got = 0;
    Io io = Io::kOk;
    if (head.Body == wire::Framing::kLength) {
      // Straight into the body's room, one copy fewer than through `chunk`,
      // and never more than the body still lacks (as take() would keep).
      const size_t want = static_cast<size_t>(std::min<uint64_t>(
          {remaining, static_cast<uint64_t>(limit - body.size()),
           kDirectRead}));
      const size_t old = body.size();
      // (The operation ignores its second argument: GCC 12 passes the
      // capacity there.)
      body.resize_and_overwrite(old + want, [&](char* p, size_t) {
        io = c.Read(p + old, want, &got, deadline);
        return old + (io == Io::kOk ? got : 0);
      });
      if (io == Io::kOk) {
        remaining -= got;
        *complete = remaining == 0;
        if (body.size() == limit && !*complete) cut = true;
        continue;
      }
    } else {
      io = c.Read(chunk, sizeof chunk, &got, deadline);
      if (io == Io::kOk) {
        if (!take(std::string_view(chunk, got))) return;
        continue;
      }
    }
    if (io == Io::kEOF && head.Body == wire::Framing::kUntilClose) return;
    if (io == Io::kEOF) {
      resp->BodyError = "unexpected EOF";
    } else if (io == Io::kTimeout) {
      resp->BodyError = "time limit of " + LimitText(timeout_) +
                        " exceeded while reading the body";
    } else if (io == Io::kCanceled) {
      resp->BodyError = internal::kCanceledText;
    } else {
      resp->BodyError = lostText(c);
    }
    return;
  }
  *complete = *complete && !extra;
}

Result<Response> PosixTransport::Do(const Request& req) {
  auto url = ParseURL(req.Method, req.URL);
  if (!url) return Fail(url.error());
  const std::string prefix = ErrorPrefix(req.Method, req.URL);
  std::lock_guard lock(mu_);
  const Deadline deadline = std::chrono::steady_clock::now() + timeout_;
  if (req.Cancel.stop_requested()) return Fail(prefix + internal::kCanceledText);

  std::optional<Proxy> proxy;
  if (const std::string& raw = proxy_env_.For(*url); !raw.empty()) {
    auto p = parseProxy(raw);
    if (!p) return Fail(Error::Prefix(prefix, p.error()));
    proxy = std::move(*p);
  }
  std::string host = url->HostPort;
  if (host.ends_with(':')) host.pop_back();  // "http://h:/" names port 80
  // Through an http proxy the request names the whole URL and carries the
  // proxy's credentials; https goes through a tunnel and carries neither.
  bool absolute = proxy && url->Scheme == "http";
  std::string extra;
  if (absolute && !proxy->Auth.empty()) {
    extra = "Proxy-Authorization: " + proxy->Auth + "\r\n";
  }
  auto head = wire::RequestHead(
      req.Method, absolute ? url->Scheme + "://" + host + url->Target : url->Target,
      host, req.Headers, req.Body, extra);
  if (!head) return Fail(Error::Prefix(prefix, head.error()));
  std::string message = std::move(*head);
  if (req.Body) message += *req.Body;
  std::string key = url->Scheme + "://" + url->Host + ":" +
                    std::to_string(url->Port) +
                    (proxy ? " via " + proxy->HostPort : "");

  std::unique_ptr<Conn> conn;
  std::string buf;
  size_t head_end = 0;
  wire::ResponseHead answer;
  // A reused connection may have been closed by the server while it sat
  // idle; when it fails before any of the answer arrived, the request goes
  // once more on a new connection.
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    if (attempt == 0 && idle_ && idle_key_ == key && idle_->Reusable()) {
      conn = std::move(idle_);
      conn->SetStop(req.Cancel);
      reused = true;
    }
    idle_.reset();
    if (!conn) {
      auto opened = open(*url, proxy ? &*proxy : nullptr, deadline, req.Cancel);
      if (!opened) return Fail(Error::Prefix(prefix, opened.error()));
      conn = std::move(*opened);
    }
    Io io = conn->WriteAll(message, deadline);
    if (io == Io::kTimeout) return Fail(prefix + timeoutText());
    if (io == Io::kCanceled) return Fail(prefix + internal::kCanceledText);
    if (io != Io::kOk) {
      if (reused) {
        conn.reset();
        continue;
      }
      return Fail(prefix + lostText(*conn));
    }
    buf.clear();
    Result<size_t> end = 0;
    for (;;) {
      end = readHead(*conn, &buf, deadline, &io);
      if (!end) break;
      auto parsed = wire::ParseResponseHead(
          std::string_view(buf).substr(0, *end), req.Method == "HEAD");
      if (!parsed) return Fail(Error::Prefix(prefix, parsed.error()));
      answer = *parsed;
      // Interim answers (100 Continue, 103 Early Hints) precede the real one.
      if (answer.Status >= 200 || answer.Status == 101) break;
      buf.erase(0, *end);
    }
    if (end) {
      head_end = *end;
      break;
    }
    if (reused && buf.empty() && (io == Io::kEOF || io == Io::kError)) {
      conn.reset();
      continue;
    }
    return Fail(Error::Prefix(prefix, end.error()));
  }

  Response resp;
  resp.Status = answer.Status;
  size_t limit = answer.Status == req.SkipBodyStatus ? 0 : req.ReadLimit;
  bool reusable = answer.KeepAlive && answer.Status != 101;
  if (answer.Body == wire::Framing::kNone) {
    reusable = reusable && buf.size() == head_end;
  } else if (limit == 0) {
    reusable = false;  // nobody wants the body: drop it with the connection
  } else {
    bool complete = false;
    readBody(*conn, answer, buf.substr(head_end), limit, deadline, &resp,
             &complete);
    reusable = reusable && complete;
    // A body cut short by a stop request is no answer to act on.
    if (req.Cancel.stop_requested()) {
      return Fail(prefix + internal::kCanceledText);
    }
  }
  if (reusable) {
    idle_ = std::move(conn);
    idle_key_ = std::move(key);
  }
  return resp;
}

}  // namespace

std::unique_ptr<Transport> NewTransport(std::chrono::milliseconds timeout) {
  return std::make_unique<PosixTransport>(timeout);
}

}  // namespace quorin::net
