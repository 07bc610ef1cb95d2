// HTTP transport on WinHTTP: one session per transport, whose connection pool
// carries connections from one request to the next. Proxy selection and the
// overall time limit are ours, as WinHTTP offers neither in the agent's terms.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/dial_internal.h"
#include "net/http.h"
#include "net/http_internal.h"
#include "net/http_wire.h"
#include "platform/utf16_win32.h"

namespace quorin::net {
namespace {

using platform::ToUtf16;
using Clock = std::chrono::steady_clock;

// A proxy as WinHTTP takes it (WinHTTP speaks only plain HTTP to a proxy),
// with its credentials and the variable it came from (which a refusal names).
struct WinProxy {
  std::wstring server;  // "host:port"
  bool has_user = false;
  std::wstring user, password;
  std::string basic;  // "Basic ..." when has_user
  std::string variable;
};

Result<WinProxy> parseProxy(std::string_view value, std::string variable) {
  auto setting = ParseProxy(value);
  if (!setting) return Fail(setting.error());
  WinProxy out{ToUtf16(setting->HostPort),
               setting->HasUser,
               ToUtf16(setting->User),
               ToUtf16(setting->Password),
               "",
               std::move(variable)};
  if (out.has_user) {
    out.basic =
        "Basic " + wire::Base64(setting->User + ":" + setting->Password);
  }
  return out;
}

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET v) : h(v) {}
  ~Handle() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};


// Certificate problems reach us only through the status callback; it records
// them in the request's context value.
void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                       DWORD) {
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && context != 0 &&
      info != nullptr) {
    *reinterpret_cast<DWORD*>(context) |= *static_cast<DWORD*>(info);
  }
}

// The certificate problems WinHTTP tells apart: the flag its status callback
// sets, the error its calls fail with (0: it has none of its own), and our
// words for it.
struct TlsProblem {
  DWORD flag;
  DWORD error;
  const char* text;
};
constexpr TlsProblem kTlsProblems[] = {
    {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, ERROR_WINHTTP_SECURE_INVALID_CA,
     "certificate signed by unknown authority"},
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID,
     ERROR_WINHTTP_SECURE_CERT_CN_INVALID,
     "certificate is not valid for this host name"},
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID,
     ERROR_WINHTTP_SECURE_CERT_DATE_INVALID,
     "certificate has expired or is not yet valid"},
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED,
     ERROR_WINHTTP_SECURE_CERT_REVOKED, "certificate has been revoked"},
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED,
     ERROR_WINHTTP_SECURE_CERT_REV_FAILED, "revocation check failed"},
    {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT,
     ERROR_WINHTTP_SECURE_INVALID_CERT, "invalid certificate"},
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, 0,
     "certificate not valid for server authentication"},
    {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, 0,
     "secure channel error"},
};

// The problems that onStatus recorded, in words.
std::string tlsText(DWORD flags) {
  std::string out;
  for (const TlsProblem& p : kTlsProblems) {
    if ((flags & p.flag) == 0) continue;
    if (!out.empty()) out += ", ";
    out += p.text;
  }
  return out;
}

// A WinHTTP session with the agent's settings: no user agent (WinHTTP then
// sends no User-Agent header), TLS 1.2 or later, certificate problems reported
// through onStatus. `proxy` is empty for direct connections.
HINTERNET openSession(const std::wstring& proxy) {
  HINTERNET s =
      proxy.empty()
          ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY,
                        WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)
          : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                        WINHTTP_NO_PROXY_BYPASS, 0);
  if (s == nullptr) return nullptr;
  WinHttpSetStatusCallback(s, onStatus, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                           0);
  DWORD protocols =
      WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(s, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                        sizeof protocols)) {
    // Systems without TLS 1.3 in WinHTTP reject the flag.
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(s, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                     sizeof protocols);
  }
  return s;
}

// Whether the answer announces a body (an empty one is no body).
bool bodyExpected(HINTERNET request, int status, const std::string& method) {
  if (method == "HEAD" || status == 204 || status == 304 || status < 200) {
    return false;
  }
  DWORD length = 0, size = sizeof length;
  if (WinHttpQueryHeaders(
          request, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
          WINHTTP_HEADER_NAME_BY_INDEX, &length, &size,
          WINHTTP_NO_HEADER_INDEX)) {
    return length != 0;
  }
  return true;
}

// Everything one request needs, copied so that its worker thread depends on
// nothing that the caller may destroy.
struct Exchange {
  Request req;
  ParsedURL url;
  std::string prefix;
  std::chrono::milliseconds limit;
  Clock::time_point deadline;
  std::optional<WinProxy> proxy;
};

// The words for a failed WinHTTP call. `unanswered`: no answer head had
// arrived, so a connection that ended may have met a server that speaks
// another protocol than the URL says.
std::string describe(DWORD err, DWORD tls_flags, const Exchange& ex,
                     bool unanswered) {
  for (const TlsProblem& p : kTlsProblems) {
    if (p.error != 0 && p.error == err) return std::string("tls: ") + p.text;
  }
  // A TLS server ends a plain-HTTP request without a word: WinHTTP sees a
  // reset, or no HTTP answer.
  const bool may_expect_https =
      unanswered && internal::MayExpectHttps(ex.url, ex.proxy.has_value());
  auto hinted = [&](std::string text, std::string_view why) {
    if (may_expect_https) {
      return text + " (" + std::string(why) + (why.empty() ? "" : "; ") +
             std::string(internal::kExpectsHttpsHint) + ")";
    }
    return why.empty() ? text : text + " (" + std::string(why) + ")";
  };
  switch (err) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // Wine's word for its own time-out of a read
      return internal::TimeLimitText(ex.limit, "awaiting the answer");
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "lookup " + ex.url.Host + ": no such host";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "dial tcp " + ex.url.HostPort +
             ": connection refused or host unreachable";
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case WSAECONNRESET:  // Wine's word for the same
      return hinted("connection lost", "reset or closed by the server");
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return hinted("malformed or missing HTTP response", "");
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return "tls: the server asks for a client certificate";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_FAILURE: {
      std::string detail = tlsText(tls_flags);
      if (!detail.empty()) return "tls: " + detail;
      // Without a certificate problem on record, the handshake itself
      // failed, as it does against a plain-HTTP server (and, under Wine,
      // against an untrusted certificate, which it reports no better).
      // Through a proxy it may have been the tunnel that failed (Wine
      // words a refused CONNECT so), so the hint is for direct requests.
      return ex.proxy ? "tls: secure connection failed (certificate not "
                        "trusted or handshake error)"
                      : "tls: secure connection failed (certificate not "
                        "trusted or handshake error; " +
                            std::string(internal::kPlainHttpHint) + ")";
    }
    case ERROR_WINHTTP_SECURE_FAILURE_PROXY:
      return "tls: handshake with the proxy failed";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "request cancelled";
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "invalid URL";
    default:
      return "winhttp error " + std::to_string(err);
  }
}

// One request on `session`, blocking in WinHTTP's calls, each of them armed
// with what is left of the exchange's time limit.
class Call {
 public:
  Call(HINTERNET session, const Exchange& ex) : session_(session), ex_(ex) {}

  Result<Response> Run() {
    if (Status st = open(); !st) return Fail(st.error());
    if (Status st = sendAndReceive(); !st) return Fail(st.error());
    Response resp;
    resp.Status = status();
    if (resp.Status == 407 && tunnelCredentials()) {
      // The proxy asked for the credentials of the tunnel: answer with
      // them once, the way WinHTTP's documentation shows, in case WinHTTP
      // did not do so on its own.
      if (Status st = setTunnelCredentials(); !st) return Fail(st.error());
      if (Status st = sendAndReceive(); !st) return Fail(st.error());
      resp.Status = status();
    }
    if (resp.Status == 0) return Fail(fail(GetLastError()));
    // Through a proxy, a 407 is the proxy's own answer (WinHTTP hands on a
    // refused tunnel's answer as the answer): an error that says which
    // setting to fix, not a status for the caller.
    if (ex_.proxy && internal::IsProxyAuthRefusal(resp.Status, false)) {
      return Fail(ex_.prefix +
                  internal::ProxyRefusedText(resp.Status, ex_.proxy->variable));
    }
    readBody(&resp);
    return resp;
  }

 private:
  bool expired() const { return Clock::now() >= ex_.deadline; }
  std::string fail(DWORD err) const {
    return ex_.prefix + describe(expired() ? ERROR_WINHTTP_TIMEOUT : err,
                                 tls_flags_, ex_, true);
  }
  // The status of the answer on the request handle, or 0.
  int status() const {
    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(
            request_.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
            WINHTTP_NO_HEADER_INDEX)) {
      return 0;
    }
    return static_cast<int>(status);
  }

  // Sets every WinHTTP timeout of the request to what is left of the limit
  // (at least 1 ms: 0 means "no limit" to WinHTTP).
  void arm() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  ex_.deadline - Clock::now())
                  .count();
    int left = ms < 1 ? 1 : static_cast<int>(ms);
    WinHttpSetTimeouts(request_.h, left, left, left, left);
    DWORD whole = static_cast<DWORD>(left);
    WinHttpSetOption(request_.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT,
                     &whole, sizeof whole);
  }

  Status open() {
    std::wstring host = ToUtf16(ex_.url.Host);
    connect_.h = WinHttpConnect(session_, host.c_str(),
                                static_cast<INTERNET_PORT>(ex_.url.Port), 0);
    if (connect_.h == nullptr) return Fail(fail(GetLastError()));
    std::wstring method = ToUtf16(ex_.req.Method);
    std::wstring target = ToUtf16(ex_.url.Target);
    request_.h = WinHttpOpenRequest(
        connect_.h, method.c_str(), target.c_str(), nullptr,
        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
        ex_.url.Scheme == "https" ? WINHTTP_FLAG_SECURE : 0);
    if (request_.h == nullptr) return Fail(fail(GetLastError()));
    // Redirects are answers like any other; no cookie jar, no automatic
    // authentication: the caller sees exactly what the server said.
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES |
                     WINHTTP_DISABLE_AUTHENTICATION;
    if (tunnelCredentials()) {
      // The tunnel of an https request is WinHTTP's own CONNECT, which no
      // header of ours reaches: WinHTTP answers the proxy's 407 with these
      // Basic credentials (and may send them up front), so its
      // authentication stays on for this request. It never sends the
      // logged-on user's credentials on its own.
      features &= ~static_cast<DWORD>(WINHTTP_DISABLE_AUTHENTICATION);
      DWORD policy = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
      WinHttpSetOption(request_.h, WINHTTP_OPTION_AUTOLOGON_POLICY, &policy,
                       sizeof policy);
      // Up front where WinHTTP takes them; it surely does after a 407.
      (void)setTunnelCredentials();
    }
    WinHttpSetOption(request_.h, WINHTTP_OPTION_DISABLE_FEATURE, &features,
                     sizeof features);
    return {};
  }

  Status setTunnelCredentials() {
    const WinProxy& p = *ex_.proxy;
    if (!WinHttpSetCredentials(request_.h, WINHTTP_AUTH_TARGET_PROXY,
                               WINHTTP_AUTH_SCHEME_BASIC, p.user.c_str(),
                               p.password.c_str(), nullptr)) {
      return Fail(fail(GetLastError()));
    }
    return {};
  }

  // The request goes through a proxy that wants credentials.
  bool proxyCredentials() const { return ex_.proxy && ex_.proxy->has_user; }
  // ... in the CONNECT of an https request.
  bool tunnelCredentials() const {
    return proxyCredentials() && ex_.url.Scheme == "https";
  }

  Status sendAndReceive() {
    std::wstring headers;
    for (const Header& h : ex_.req.Headers) {
      headers += ToUtf16(h.Name) + L": " + ToUtf16(h.Value) + L"\r\n";
    }
    // A plain-HTTP request goes to the proxy as it is: the credentials go
    // with it up front, as the POSIX transport sends them, rather than after
    // a 407 (a proxy that closes the connection on a refusal may reset it
    // before the refusal can be read).
    if (proxyCredentials() && ex_.url.Scheme == "http") {
      headers += L"Proxy-Authorization: " + ToUtf16(ex_.proxy->basic) + L"\r\n";
    }
    const std::optional<std::string>& body = ex_.req.Body;
    DWORD body_len = body ? static_cast<DWORD>(body->size()) : 0;
    arm();
    if (!WinHttpSendRequest(
            request_.h,
            headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
            headers.empty() ? 0 : static_cast<DWORD>(-1L),
            body ? const_cast<char*>(body->data()) : WINHTTP_NO_REQUEST_DATA,
            body_len, body_len, reinterpret_cast<DWORD_PTR>(&tls_flags_))) {
      return Fail(fail(GetLastError()));
    }
    arm();
    if (!WinHttpReceiveResponse(request_.h, nullptr)) {
      return Fail(fail(GetLastError()));
    }
    return {};
  }

  // Reads up to the limit; closing the request handle then drops the rest.
  // Each read takes only what has arrived, so a stalled body ends at the
  // time limit with what came before it.
  void readBody(Response* resp) {
    const size_t limit =
        resp->Status == ex_.req.SkipBodyStatus ? 0 : ex_.req.ReadLimit;
    std::string& out = resp->Body;
    // An announced length is room taken once, not grown into by doubling.
    DWORD length = 0, size = sizeof length;
    if (limit > 0 && WinHttpQueryHeaders(request_.h,
                                         WINHTTP_QUERY_CONTENT_LENGTH |
                                             WINHTTP_QUERY_FLAG_NUMBER,
                                         WINHTTP_HEADER_NAME_BY_INDEX, &length,
                                         &size, WINHTTP_NO_HEADER_INDEX)) {
      out.reserve(std::min<size_t>(limit, length));
    }
    while (out.size() < limit) {
      if (expired()) {
        resp->BodyError = describe(ERROR_WINHTTP_TIMEOUT, 0, ex_, false);
        return;
      }
      arm();
      DWORD avail = 0;
      if (!WinHttpQueryDataAvailable(request_.h, &avail)) {
        resp->BodyError = bodyError(GetLastError());
        return;
      }
      if (avail == 0) return;  // end of the body
      size_t want = std::min<size_t>(limit - out.size(), avail);
      size_t old = out.size();
      out.resize(old + want);
      DWORD got = 0;
      if (!WinHttpReadData(request_.h, out.data() + old,
                           static_cast<DWORD>(want), &got)) {
        out.resize(old);
        resp->BodyError = bodyError(GetLastError());
        return;
      }
      out.resize(old + got);
      if (got == 0) return;
    }
    if (limit == 0 &&
        !bodyExpected(request_.h, resp->Status, ex_.req.Method)) {
      // Nothing to read: finishing the (empty) read hands the connection
      // back to the pool instead of dropping it with the request handle.
      char none;
      DWORD got = 0;
      WinHttpReadData(request_.h, &none, 0, &got);
    }
  }
  std::string bodyError(DWORD err) const {
    return describe(expired() ? ERROR_WINHTTP_TIMEOUT : err, 0, ex_, false);
  }

  HINTERNET session_;
  const Exchange& ex_;
  DWORD tls_flags_ = 0;  // filled in by onStatus during the send
  Handle connect_;       // declared first: closed after the request
  Handle request_;
};

// The sessions, one (and so one connection pool) per route, opened on first
// use. Shared with the worker threads, which may outlive the transport.
struct Sessions {
  ~Sessions() {
    for (HINTERNET s : {direct, via_http_proxy, via_https_proxy}) {
      if (s != nullptr) WinHttpCloseHandle(s);
    }
  }
  HINTERNET direct = nullptr;
  HINTERNET via_http_proxy = nullptr;
  HINTERNET via_https_proxy = nullptr;
};

// WinHTTP's blocking calls cannot be interrupted reliably (closing the
// request handle from another thread does not end them everywhere, notably
// not under Wine), so each request runs on a worker thread and the caller
// waits for it until the time limit or a stop request. A worker left behind
// ends at WinHTTP's own timeouts, armed with the same limit.
class WinHttpTransport : public Transport {
 public:
  explicit WinHttpTransport(std::chrono::milliseconds timeout)
      : timeout_(timeout),
        proxy_env_(ReadProxyEnv()),
        sessions_(std::make_shared<Sessions>()) {}

  Result<Response> Do(const Request& req) override;

 private:
  // The session for the request's route, opened if need be; null with the
  // error in *err when WinHTTP refuses one.
  HINTERNET sessionFor(const Exchange& ex, std::string* err);

  const std::chrono::milliseconds timeout_;
  const ProxyEnv proxy_env_;
  std::mutex mu_;  // serialises requests; guards *sessions_
  std::shared_ptr<Sessions> sessions_;
};

HINTERNET WinHttpTransport::sessionFor(const Exchange& ex, std::string* err) {
  HINTERNET* slot = &sessions_->direct;
  if (ex.proxy) {
    slot = ex.url.Scheme == "https" ? &sessions_->via_https_proxy
                                    : &sessions_->via_http_proxy;
  }
  if (*slot == nullptr) {
    *slot = openSession(ex.proxy ? ex.proxy->server : std::wstring());
    if (*slot == nullptr) {
      *err = ex.prefix + "cannot open a WinHTTP session: winhttp error " +
             std::to_string(GetLastError());
    }
  }
  return *slot;
}

Result<Response> WinHttpTransport::Do(const Request& req) {
  auto ex = std::make_shared<Exchange>();
  ex->deadline = Clock::now() + timeout_;
  ex->limit = timeout_;
  auto url = ParseURL(req.Method, req.URL);
  if (!url) return Fail(url.error());
  ex->url = std::move(*url);
  ex->prefix = ErrorPrefix(req.Method, req.URL);
  const std::string canceled = ex->prefix + internal::kCanceledText;

  std::lock_guard lock(mu_);
  if (req.Cancel.stop_requested()) return Fail(canceled);
  // What the POSIX transport refuses while writing the head, before any
  // byte is sent: a CR or LF in a value would end the header early.
  if (Status st = wire::CheckRequest(req.Method, req.Headers); !st) {
    return Fail(Error::Prefix(ex->prefix, st.error()));
  }
  if (const std::string& value = proxy_env_.For(ex->url); !value.empty()) {
    auto p = parseProxy(value, proxy_env_.NameFor(ex->url));
    if (!p) return Fail(Error::Prefix(ex->prefix, p.error()));
    ex->proxy = std::move(*p);
  }
  std::string err;
  HINTERNET session = sessionFor(*ex, &err);
  if (session == nullptr) return Fail(err);
  ex->req = req;
  ex->req.Cancel = {};

  // A little beyond the limit, so that WinHTTP's own time-out, armed with
  // the same limit, normally ends the exchange and words the error.
  auto result = internal::RunUntil<Result<Response>>(
      ex->deadline + std::chrono::seconds(1), req.Cancel,
      [ex, session, keep = sessions_] { return Call(session, *ex).Run(); });
  if (result) return std::move(*result);
  if (req.Cancel.stop_requested()) return Fail(canceled);
  return Fail(ex->prefix + describe(ERROR_WINHTTP_TIMEOUT, 0, *ex, true));
}

}  // namespace

std::unique_ptr<Transport> NewTransport(std::chrono::milliseconds timeout) {
  return std::make_unique<WinHttpTransport>(timeout);
}

}  // namespace quorin::net
