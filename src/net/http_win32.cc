// HTTP transport on WinHTTP: one session per transport, whose connection pool
// carries connections from one request to the next. Proxy selection and the
// overall time limit are ours, as WinHTTP offers neither in the agent's terms.
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"
#include "net/http_internal.h"
#include "platform/utf16_win32.h"

namespace quorin::net {
namespace {

using internal::LimitText;
using internal::PercentDecode;

using platform::ToUtf16;
using Clock = std::chrono::steady_clock;

// A proxy setting from the environment: "host:port" or "http://[user:pass@]
// host:port[/]". WinHTTP speaks only plain HTTP to a proxy.
struct ProxySetting {
  std::wstring server;  // "host:port"
  std::wstring user, password;
};

Result<ProxySetting> parseProxy(std::string_view value) {
  std::string_view rest = value;
  size_t sep = rest.find("://");
  if (sep != std::string_view::npos) {
    std::string scheme(rest.substr(0, sep));
    for (char& c : scheme) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (scheme != "http") {
      return Fail("proxy scheme \"" + scheme + "\" is not supported");
    }
    rest.remove_prefix(sep + 3);
  }
  size_t end = rest.find_first_of("/?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  ProxySetting out;
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    size_t colon = info.find(':');
    out.user = ToUtf16(PercentDecode(info.substr(0, colon)));
    if (colon != std::string_view::npos) {
      out.password = ToUtf16(PercentDecode(info.substr(colon + 1)));
    }
    rest.remove_prefix(at + 1);
  }
  if (rest.empty())
    return Fail("invalid proxy address \"" + std::string(value) + "\"");
  out.server = ToUtf16(rest);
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

std::string tlsText(DWORD flags) {
  std::string out;
  auto add = [&out](const char* s) {
    if (!out.empty()) out += ", ";
    out += s;
  };
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) {
    add("certificate signed by unknown authority");
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) {
    add("certificate is not valid for this host name");
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) {
    add("certificate has expired or is not yet valid");
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) {
    add("certificate has been revoked");
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED) {
    add("revocation check failed");
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) {
    add("invalid certificate");
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE) {
    add("certificate not valid for server authentication");
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR) {
    add("secure channel error");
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

class WinHttpTransport : public Transport {
 public:
  explicit WinHttpTransport(std::chrono::milliseconds timeout)
      : timeout_(timeout), proxy_env_(ReadProxyEnv()) {}
  ~WinHttpTransport() override {
    for (HINTERNET s : {direct_, via_http_proxy_, via_https_proxy_}) {
      if (s != nullptr) WinHttpCloseHandle(s);
    }
  }
  WinHttpTransport(const WinHttpTransport&) = delete;
  WinHttpTransport& operator=(const WinHttpTransport&) = delete;

  Result<Response> Do(const Request& req) override;

 private:
  std::string describe(DWORD err, DWORD tls_flags, const ParsedURL& url) const;

  std::chrono::milliseconds timeout_;
  std::mutex mu_;
  // One session (and so one connection pool) per route, opened on first use.
  // The proxy is chosen per request by BypassProxy, so the proxied sessions
  // carry no bypass list of their own.
  HINTERNET direct_ = nullptr;
  HINTERNET via_http_proxy_ = nullptr;
  HINTERNET via_https_proxy_ = nullptr;
  ProxyEnv proxy_env_;
};

std::string WinHttpTransport::describe(DWORD err, DWORD tls_flags,
                                       const ParsedURL& url) const {
  switch (err) {
    case ERROR_WINHTTP_TIMEOUT:
      return "time limit of " + LimitText(timeout_) +
             " exceeded while awaiting the answer";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "lookup " + url.Host + ": no such host";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "dial tcp " + url.HostPort +
             ": connection refused or host unreachable";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "connection lost (reset or closed by the server)";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "malformed or missing HTTP response";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "tls: certificate signed by unknown authority";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "tls: certificate is not valid for this host name";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "tls: certificate has expired or is not yet valid";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "tls: certificate has been revoked";
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      return "tls: revocation check failed";
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return "tls: invalid certificate";
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return "tls: the server asks for a client certificate";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_FAILURE: {
      std::string detail = tlsText(tls_flags);
      return "tls: " + (detail.empty()
                            ? std::string("secure connection failed "
                                          "(certificate not trusted or "
                                          "handshake error)")
                            : detail);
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

Result<Response> WinHttpTransport::Do(const Request& req) {
  const auto deadline = Clock::now() + timeout_;
  auto url = ParseURL(req.Method, req.URL);
  if (!url) return Fail(url.error());
  const std::string prefix = ErrorPrefix(req.Method, req.URL);
  // Milliseconds left of the overall limit, at least 1 (0 means "no limit"
  // to WinHTTP).
  auto left = [&]() -> int {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - Clock::now())
                  .count();
    return ms < 1 ? 1 : static_cast<int>(ms);
  };
  auto expired = [&] { return Clock::now() >= deadline; };
  auto arm = [&](HINTERNET h) {
    int ms = left();
    WinHttpSetTimeouts(h, ms, ms, ms, ms);
    DWORD whole = static_cast<DWORD>(ms);
    WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &whole,
                     sizeof whole);
  };

  std::lock_guard lock(mu_);
  DWORD tls_flags = 0;
  auto fail = [&](DWORD err) -> Result<Response> {
    if (expired()) err = ERROR_WINHTTP_TIMEOUT;
    return Fail(prefix + describe(err, tls_flags, *url));
  };

  const bool https = url->Scheme == "https";
  const std::string& proxy_value = proxy_env_.For(*url);
  HINTERNET* session = &direct_;
  std::optional<ProxySetting> proxy;
  if (!proxy_value.empty()) {
    auto p = parseProxy(proxy_value);
    if (!p) return Fail(prefix + p.error().text());
    proxy = std::move(*p);
    session = https ? &via_https_proxy_ : &via_http_proxy_;
  }
  if (*session == nullptr) {
    *session = openSession(proxy ? proxy->server : std::wstring());
    if (*session == nullptr) {
      return Fail(prefix + "cannot open a WinHTTP session: winhttp error " +
                  std::to_string(GetLastError()));
    }
  }

  std::wstring host = ToUtf16(url->Host);
  Handle connect(WinHttpConnect(*session, host.c_str(),
                                static_cast<INTERNET_PORT>(url->Port), 0));
  if (connect.h == nullptr) return fail(GetLastError());

  std::wstring method = ToUtf16(req.Method);
  std::wstring target = ToUtf16(url->Target);
  Handle request(WinHttpOpenRequest(
      connect.h, method.c_str(), target.c_str(), nullptr, WINHTTP_NO_REFERER,
      WINHTTP_DEFAULT_ACCEPT_TYPES, https ? WINHTTP_FLAG_SECURE : 0));
  if (request.h == nullptr) return fail(GetLastError());

  // Redirects are answers like any other; no cookie jar, no automatic
  // authentication: the caller sees exactly what the server said.
  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES |
                   WINHTTP_DISABLE_AUTHENTICATION;
  WinHttpSetOption(request.h, WINHTTP_OPTION_DISABLE_FEATURE, &features,
                   sizeof features);
  if (proxy && !proxy->user.empty()) {
    WinHttpSetOption(request.h, WINHTTP_OPTION_PROXY_USERNAME,
                     proxy->user.data(),
                     static_cast<DWORD>(proxy->user.size()));
    WinHttpSetOption(request.h, WINHTTP_OPTION_PROXY_PASSWORD,
                     proxy->password.data(),
                     static_cast<DWORD>(proxy->password.size()));
  }

  std::wstring headers;
  for (const Header& h : req.Headers) {
    headers += ToUtf16(h.Name) + L": " + ToUtf16(h.Value) + L"\r\n";
  }

  arm(request.h);
  const void* body = req.Body ? req.Body->data() : WINHTTP_NO_REQUEST_DATA;
  DWORD body_len = req.Body ? static_cast<DWORD>(req.Body->size()) : 0;
  if (!WinHttpSendRequest(
          request.h,
          headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
          headers.empty() ? 0 : static_cast<DWORD>(-1L),
          const_cast<void*>(body), body_len, body_len,
          reinterpret_cast<DWORD_PTR>(&tls_flags))) {
    return fail(GetLastError());
  }
  arm(request.h);
  if (!WinHttpReceiveResponse(request.h, nullptr)) return fail(GetLastError());

  Response resp;
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(
          request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
          WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
          WINHTTP_NO_HEADER_INDEX)) {
    return fail(GetLastError());
  }
  resp.Status = static_cast<int>(status);
  const size_t limit = resp.Status == req.SkipBodyStatus ? 0 : req.ReadLimit;

  // Read up to the limit; closing the request handle then drops the rest.
  // Each read takes only what has arrived, so a stalled body ends at the time
  // limit with what came before it.
  while (resp.Body.size() < limit) {
    if (expired()) {
      resp.BodyError = describe(ERROR_WINHTTP_TIMEOUT, 0, *url);
      break;
    }
    arm(request.h);
    DWORD avail = 0;
    if (!WinHttpQueryDataAvailable(request.h, &avail)) {
      DWORD err = GetLastError();
      resp.BodyError =
          describe(expired() ? ERROR_WINHTTP_TIMEOUT : err, 0, *url);
      break;
    }
    if (avail == 0) break;  // end of the body
    size_t want = limit - resp.Body.size();
    if (want > avail) want = avail;
    size_t old = resp.Body.size();
    resp.Body.resize(old + want);
    DWORD got = 0;
    if (!WinHttpReadData(request.h, resp.Body.data() + old,
                         static_cast<DWORD>(want), &got)) {
      DWORD err = GetLastError();
      resp.Body.resize(old);
      resp.BodyError =
          describe(expired() ? ERROR_WINHTTP_TIMEOUT : err, 0, *url);
      break;
    }
    resp.Body.resize(old + got);
    if (got == 0) break;
  }
  if (limit == 0 && !bodyExpected(request.h, resp.Status, req.Method)) {
    // Nothing to read: finishing the (empty) read hands the connection back
    // to the pool instead of dropping it with the request handle.
    char none;
    DWORD got = 0;
    WinHttpReadData(request.h, &none, 0, &got);
  }
  return resp;
}

}  // namespace

std::unique_ptr<Transport> NewTransport(std::chrono::milliseconds timeout) {
  return std::make_unique<WinHttpTransport>(timeout);
}

}  // namespace quorin::net
