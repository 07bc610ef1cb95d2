// HTTP transport on WinHTTP. Every exchange has a WinHTTP session of its own,
// closed with it, and a connection that carries no other request (keep-alive
// is off: Wine's WinHTTP pools connections across sessions), so nothing a
// server sends past the end of one answer can be read as the next answer,
// as Wine's WinHTTP would; the handles of an exchange that its caller gave
// up on can be closed without touching any other. Proxy selection, the
// overall time limit, the limit on answer heads and the check of the
// certificate's names are ours, as WinHTTP offers none of them in the
// agent's terms on every system it runs on.
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "net/cert_names.h"
#include "net/cert_names_win32.h"
#include "net/deadline.h"
#include "net/http.h"
#include "net/http_internal.h"
#include "net/http_wire.h"
#include "net/proxy.h"
#include "net/url.h"
#include "platform/utf16_win32.h"

namespace quorin::net {
namespace {

using platform::FromUtf16;
using platform::ToUtf16;
using Clock = std::chrono::steady_clock;

// A proxy as WinHTTP takes it (WinHTTP speaks only plain HTTP to a proxy),
// with its credentials and the variable it came from (which a refusal names).
struct WinProxy {
  std::wstring Server;  // "host:port"
  bool HasUser = false;
  std::wstring User, Password;
  std::string Basic;  // "Basic ..." when HasUser
  std::string Variable;
};

Result<WinProxy> winProxy(std::string_view value, std::string variable) {
  auto setting = ParseProxy(value);
  if (!setting) return Fail(setting.error());
  return WinProxy{ToUtf16(setting->HostPort), setting->HasUser,
                  ToUtf16(setting->User), ToUtf16(setting->Password),
                  setting->BasicAuth, std::move(variable)};
}

// What a certificate that does not name the host is called, whether WinHTTP
// or our own check refuses it.
constexpr const char* kNameMismatchText =
    "certificate is not valid for this host name";

// The certificate problems WinHTTP tells apart: the flag its status callback
// sets, the error its calls fail with (0: it has none of its own), and our
// words for it.
struct TlsProblem {
  DWORD Flag;
  DWORD Error;
  const char* Text;
};
constexpr TlsProblem kTlsProblems[] = {
    {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, ERROR_WINHTTP_SECURE_INVALID_CA,
     "certificate signed by unknown authority"},
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID,
     ERROR_WINHTTP_SECURE_CERT_CN_INVALID, kNameMismatchText},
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
    if ((flags & p.Flag) == 0) continue;
    if (!out.empty()) out += ", ";
    out += p.Text;
  }
  return out;
}

// Everything one exchange needs, and what its worker and its caller share.
// The request's part is set before the worker starts and only read after;
// the status callback fills in the certificate's part during the worker's
// calls, on its thread; the rest is guarded by `mu`.
struct Exchange {
  Request req;
  ParsedURL url;
  std::string prefix;
  std::chrono::milliseconds limit;
  Clock::time_point deadline;
  std::optional<WinProxy> proxy;

  DWORD tls_flags = 0;     // certificate problems that WinHTTP reported
  bool cert_read = false;  // the certificate of this send has been checked
  std::string cert_error;  // ... and it does not name the host

  std::mutex mu;
  std::condition_variable_any cv;
  bool abandoned = false;  // the caller gave up: no handle is opened any more
  bool done = false;       // the worker is over and its handles are closed
  std::optional<Result<Response>> result;
  // The handles that the worker opened and that are still open. Whoever
  // takes one out of here closes it.
  HINTERNET session = nullptr, connect = nullptr, request = nullptr;

  // Closes the handles that are still open, the request's first.
  void CloseHandles() {
    std::array<HINTERNET, 3> open;
    {
      std::lock_guard lock(mu);
      open = {std::exchange(request, nullptr), std::exchange(connect, nullptr),
              std::exchange(session, nullptr)};
    }
    for (HINTERNET h : open) {
      if (h != nullptr) WinHttpCloseHandle(h);
    }
  }

  // The caller gives up (time limit, stop request): the worker must end now,
  // not whenever the server stops sending. Closing its handles ends
  // WinHTTP's blocking calls on Windows. Wine's go on regardless, but each
  // receive they start takes the request's time-outs anew, so the next byte
  // that arrives ends them.
  void Abandon() {
    {
      std::lock_guard lock(mu);
      abandoned = true;
      if (request != nullptr) {
        WinHttpSetTimeouts(request, 1, 1, 1, 1);
        DWORD one = 1;
        WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &one,
                         sizeof one);
      }
    }
    CloseHandles();
  }
};

// Checks that the certificate of the server at the other end of `request`
// names the URL's host (cert_names.h), as the platform's own check does not
// hold the same line everywhere. False when WinHTTP has no certificate to
// give (yet).
bool checkCertificate(HINTERNET request, Exchange& ex) {
  const CERT_CONTEXT* cert = nullptr;
  DWORD size = sizeof cert;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert,
                          &size) ||
      cert == nullptr) {
    return false;
  }
  if (!CertNamesHost(SanNamesOf(*cert), ex.url.Host)) {
    ex.cert_error = std::string("tls: ") + kNameMismatchText;
  }
  CertFreeCertificateContext(cert);
  ex.cert_read = true;
  return true;
}

// The status callback of every session; the context value is the exchange.
void CALLBACK onStatus(HINTERNET handle, DWORD_PTR context, DWORD status,
                       LPVOID info, DWORD) {
  if (context == 0) return;
  Exchange& ex = *reinterpret_cast<Exchange*>(context);
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && info != nullptr) {
    // Certificate problems reach us only this way.
    ex.tls_flags |= *static_cast<DWORD*>(info);
  } else if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST &&
             ex.url.Scheme == "https" && !ex.cert_read) {
    // The handshake is over and nothing of the request has gone out yet:
    // the moment to keep its credentials from a server that the
    // certificate does not name. Closing the request handle cancels the
    // send on Windows; Wine's WinHTTP sends it all the same, and the
    // exchange then fails as soon as the send returns, its answer unread.
    if (checkCertificate(handle, ex) && !ex.cert_error.empty()) {
      HINTERNET request;
      {
        std::lock_guard lock(ex.mu);
        request = std::exchange(ex.request, nullptr);
      }
      if (request != nullptr) WinHttpCloseHandle(request);
    }
  }
}

// Our limit on answer heads, and on what WinHTTP reads of an answer that it
// consumes itself (a proxy's 407 before it sends the credentials).
void setLimits(HINTERNET h) {
  DWORD limit = wire::kMaxHeadSize;
  WinHttpSetOption(h, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &limit,
                   sizeof limit);
  WinHttpSetOption(h, WINHTTP_OPTION_MAX_RESPONSE_DRAIN_SIZE, &limit,
                   sizeof limit);
}

// A WinHTTP session with the agent's settings: no user agent (WinHTTP then
// sends no User-Agent header), TLS 1.2 or later, certificate problems and
// the moment before a request goes out reported to onStatus, the limits of
// setLimits. `proxy` is empty for direct connections.
HINTERNET openSession(const std::wstring& proxy) {
  HINTERNET s =
      proxy.empty()
          ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY,
                        WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)
          : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                        WINHTTP_NO_PROXY_BYPASS, 0);
  if (s == nullptr) return nullptr;
  WinHttpSetStatusCallback(
      s, onStatus,
      WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_SEND_REQUEST,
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
  setLimits(s);
  return s;
}

// The words for a failed WinHTTP call. `unanswered`: no answer head had
// arrived, so a connection that ended may have met a server that speaks
// another protocol than the URL says.
std::string describe(DWORD err, DWORD tls_flags, const Exchange& ex,
                     bool unanswered) {
  for (const TlsProblem& p : kTlsProblems) {
    if (p.Error != 0 && p.Error == err) return std::string("tls: ") + p.Text;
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
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
    case ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW:
      return std::string(internal::kHeadTooLongText);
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

// One exchange on handles of its own, blocking in WinHTTP's calls, each of
// them armed with what is left of the exchange's time limit.
class Call {
 public:
  explicit Call(Exchange& ex) : ex_(ex) {}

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
                  internal::ProxyRefusedText(resp.Status, ex_.proxy->Variable));
    }
    readBody(&resp);
    return resp;
  }

 private:
  bool expired() const { return Clock::now() >= ex_.deadline; }
  std::string fail(DWORD err) const {
    // A send that failed because its certificate was refused failed for
    // that reason.
    if (!ex_.cert_error.empty()) return ex_.prefix + ex_.cert_error;
    return ex_.prefix + describe(expired() ? ERROR_WINHTTP_TIMEOUT : err,
                                 ex_.tls_flags, ex_, true);
  }
  // The status of the answer on the request handle, or 0.
  int status() const {
    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(
            request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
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
    WinHttpSetTimeouts(request_, left, left, left, left);
    DWORD whole = static_cast<DWORD>(left);
    WinHttpSetOption(request_, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &whole,
                     sizeof whole);
  }

  // Opens the exchange's session, connection and request handles, unless
  // the caller has given up already.
  Status open() {
    std::lock_guard lock(ex_.mu);
    if (ex_.abandoned) return Fail(fail(ERROR_WINHTTP_OPERATION_CANCELLED));
    ex_.session = openSession(ex_.proxy ? ex_.proxy->Server : std::wstring());
    if (ex_.session == nullptr) {
      return Fail(ex_.prefix + "cannot open a WinHTTP session: winhttp error " +
                  std::to_string(GetLastError()));
    }
    std::wstring host = ToUtf16(ex_.url.Host);
    ex_.connect = WinHttpConnect(ex_.session, host.c_str(),
                                 static_cast<INTERNET_PORT>(ex_.url.Port), 0);
    if (ex_.connect == nullptr) return Fail(fail(GetLastError()));
    std::wstring method = ToUtf16(ex_.req.Method);
    std::wstring target = ToUtf16(ex_.url.Target);
    ex_.request = WinHttpOpenRequest(
        ex_.connect, method.c_str(), target.c_str(), nullptr,
        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
        ex_.url.Scheme == "https" ? WINHTTP_FLAG_SECURE : 0);
    if (ex_.request == nullptr) return Fail(fail(GetLastError()));
    request_ = ex_.request;
    setLimits(request_);
    // Redirects are answers like any other; no cookie jar, no automatic
    // authentication: the caller sees exactly what the server said. No
    // connection is kept for another exchange (one per poll is cheap).
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES |
                     WINHTTP_DISABLE_AUTHENTICATION |
                     WINHTTP_DISABLE_KEEP_ALIVE;
    if (tunnelCredentials()) {
      // The tunnel of an https request is WinHTTP's own CONNECT, which no
      // header of ours reaches: WinHTTP answers the proxy's 407 with these
      // Basic credentials (and may send them up front), so its
      // authentication stays on for this request. It never sends the
      // logged-on user's credentials on its own.
      features &= ~static_cast<DWORD>(WINHTTP_DISABLE_AUTHENTICATION);
      DWORD policy = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
      WinHttpSetOption(request_, WINHTTP_OPTION_AUTOLOGON_POLICY, &policy,
                       sizeof policy);
      // Up front where WinHTTP takes them; it surely does after a 407.
      (void)setTunnelCredentials();
    }
    WinHttpSetOption(request_, WINHTTP_OPTION_DISABLE_FEATURE, &features,
                     sizeof features);
    return {};
  }

  Status setTunnelCredentials() {
    const WinProxy& p = *ex_.proxy;
    if (!WinHttpSetCredentials(request_, WINHTTP_AUTH_TARGET_PROXY,
                               WINHTTP_AUTH_SCHEME_BASIC, p.User.c_str(),
                               p.Password.c_str(), nullptr)) {
      return Fail(fail(GetLastError()));
    }
    return {};
  }

  // The request goes through a proxy that wants credentials.
  bool proxyCredentials() const { return ex_.proxy && ex_.proxy->HasUser; }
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
      headers += L"Proxy-Authorization: " + ToUtf16(ex_.proxy->Basic) + L"\r\n";
    }
    const std::optional<std::string>& body = ex_.req.Body;
    DWORD body_len = body ? static_cast<DWORD>(body->size()) : 0;
    ex_.cert_read = false;
    if (!live()) return Fail(fail(ERROR_WINHTTP_OPERATION_CANCELLED));
    arm();
    if (!WinHttpSendRequest(
            request_,
            headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
            headers.empty() ? 0 : static_cast<DWORD>(-1L),
            body ? const_cast<char*>(body->data()) : WINHTTP_NO_REQUEST_DATA,
            body_len, body_len, reinterpret_cast<DWORD_PTR>(&ex_))) {
      return Fail(fail(GetLastError()));
    }
    if (!live()) return Fail(fail(ERROR_WINHTTP_OPERATION_CANCELLED));
    if (Status st = certificateChecked(); !st) return st;
    arm();
    if (!WinHttpReceiveResponse(request_, nullptr)) {
      return Fail(fail(GetLastError()));
    }
    if (!live()) return Fail(fail(ERROR_WINHTTP_OPERATION_CANCELLED));
    return checkHead();
  }

  // Whether the request handle is still open. Once the caller (or
  // onStatus) has closed it, its value may come to name another handle, so
  // a blocking call that returns after that is the worker's last.
  bool live() const {
    std::lock_guard lock(ex_.mu);
    return ex_.request != nullptr;
  }

  // No answer to an https request is read before the certificate is known
  // to name the host: onStatus checks it before the request goes out, or,
  // where it had no certificate to check then, it is checked now.
  Status certificateChecked() {
    if (ex_.url.Scheme != "https") return {};
    if (!ex_.cert_read && !checkCertificate(request_, ex_)) {
      return Fail(ex_.prefix + "tls: cannot read the server's certificate");
    }
    if (!ex_.cert_error.empty()) return Fail(ex_.prefix + ex_.cert_error);
    return {};
  }

  // What the POSIX transport refuses in an answer head, and WinHTTP does
  // not everywhere. A head longer than the limit is refused by WinHTTP
  // itself (setLimits); Wine's WinHTTP ignores the limit and reads any
  // head whole, so its size is checked again here. Content-Length headers
  // that disagree leave the end of the body in doubt. Sets length_.
  Status checkHead() {
    DWORD size = 0;
    WinHttpQueryHeaders(request_, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                        WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
    if (size / sizeof(wchar_t) > wire::kMaxHeadSize) {
      return Fail(ex_.prefix + std::string(internal::kHeadTooLongText));
    }
    length_.reset();
    for (DWORD index = 0;;) {
      wchar_t value[32];
      DWORD bytes = sizeof value;
      const DWORD at = index;
      if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_CONTENT_LENGTH,
                               WINHTTP_HEADER_NAME_BY_INDEX, value, &bytes,
                               &index) ||
          index == at) {
        break;
      }
      uint64_t v = 0;
      if (!wire::ParseDecimal(
              FromUtf16(std::wstring_view(value, bytes / sizeof(wchar_t))),
              &v)) {
        continue;
      }
      if (length_ && v != *length_) {
        return Fail(ex_.prefix + "conflicting Content-Length headers");
      }
      length_ = v;
    }
    // A transfer coding, not the length, tells where such a body ends.
    size = 0;
    if (WinHttpQueryHeaders(request_, WINHTTP_QUERY_TRANSFER_ENCODING,
                            WINHTTP_HEADER_NAME_BY_INDEX,
                            WINHTTP_NO_OUTPUT_BUFFER, &size,
                            WINHTTP_NO_HEADER_INDEX) ||
        GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
      length_.reset();
    }
    return {};
  }

  // Reads up to the limit, and never past an announced length (Wine's
  // WinHTTP hands on whatever follows it as more body); closing the request
  // handle then drops the rest. Each read takes only what has arrived, so a
  // stalled body ends at the time limit with what came before it.
  void readBody(Response* resp) {
    size_t limit =
        resp->Status == ex_.req.SkipBodyStatus ? 0 : ex_.req.ReadLimit;
    if (length_) {
      limit = static_cast<size_t>(
          std::min<uint64_t>(limit, bodyless(resp->Status) ? 0 : *length_));
    }
    std::string& out = resp->Body;
    // An announced length is room taken once, not grown into by doubling.
    if (length_) out.reserve(limit);
    while (out.size() < limit) {
      if (expired()) {
        resp->BodyError = describe(ERROR_WINHTTP_TIMEOUT, 0, ex_, false);
        return;
      }
      if (!live()) return;  // given up on: nobody reads the answer now
      arm();
      DWORD avail = 0;
      if (!WinHttpQueryDataAvailable(request_, &avail)) {
        resp->BodyError = bodyError(GetLastError());
        return;
      }
      if (!live()) return;
      if (avail == 0) return;  // end of the body
      size_t want = std::min<size_t>(limit - out.size(), avail);
      size_t old = out.size();
      out.resize(old + want);
      DWORD got = 0;
      if (!WinHttpReadData(request_, out.data() + old,
                           static_cast<DWORD>(want), &got)) {
        out.resize(old);
        resp->BodyError = bodyError(GetLastError());
        return;
      }
      out.resize(old + got);
      if (got == 0) return;
    }
  }
  std::string bodyError(DWORD err) const {
    return describe(expired() ? ERROR_WINHTTP_TIMEOUT : err, 0, ex_, false);
  }
  // An answer without a body, whatever its Content-Length says.
  bool bodyless(int status) const {
    return ex_.req.Method == "HEAD" || status < 200 || status == 204 ||
           status == 304;
  }

  Exchange& ex_;
  // The worker's copy of ex_.request, valid until the worker ends: no other
  // handle is opened while a worker runs, so its value cannot be reused
  // even after the caller or onStatus has closed it.
  HINTERNET request_ = nullptr;
  // The answer's Content-Length, when that is what ends its body.
  std::optional<uint64_t> length_;
};

// The worker's part of an exchange: the call, its handles closed, then the
// outcome for the caller.
void work(const std::shared_ptr<Exchange>& ex) {
  Result<Response> result = Call(*ex).Run();
  ex->CloseHandles();
  std::lock_guard lock(ex->mu);
  ex->result = std::move(result);
  ex->done = true;
  ex->cv.notify_all();
}

// Waits until the worker of `ex` is over; false at `deadline` or on a stop
// request.
bool waitDone(Exchange& ex, Clock::time_point deadline,
              const std::stop_token& stop) {
  std::unique_lock lock(ex.mu);
  return ex.cv.wait_until(lock, stop, deadline, [&ex] { return ex.done; });
}

// WinHTTP's blocking calls cannot be interrupted everywhere (Wine ends them
// only as the next byte arrives), so each exchange runs on a worker thread
// and the caller waits for it until the time limit or a stop request, then
// gives up on it (Exchange::Abandon). The next exchange waits for that
// worker to be over before it starts its own: at most one worker, and one
// connection, at a time.
class WinHttpTransport : public Transport {
 public:
  explicit WinHttpTransport(std::chrono::milliseconds timeout)
      : timeout_(timeout), proxy_env_(ReadProxyEnv()) {}

  Result<Response> Do(const Request& req) override;

 private:
  const std::chrono::milliseconds timeout_;
  const ProxyEnv proxy_env_;
  std::mutex mu_;  // serialises requests; guards last_
  std::shared_ptr<Exchange> last_;  // the last exchange started
};

Result<Response> WinHttpTransport::Do(const Request& req) {
  auto ex = std::make_shared<Exchange>();
  ex->deadline = Clock::now() + timeout_;
  ex->limit = timeout_;
  auto url = ParseURL(req.Method, req.URL);
  if (!url) return Fail(url.error());
  ex->url = std::move(*url);
  ex->prefix = ErrorPrefix(req.Method, req.URL);
  const std::string canceled = ex->prefix + internal::kCanceledText;
  const std::string timed_out =
      ex->prefix + describe(ERROR_WINHTTP_TIMEOUT, 0, *ex, true);

  std::lock_guard lock(mu_);
  if (req.Cancel.stop_requested()) return Fail(canceled);
  // What the POSIX transport refuses while writing the head, before any
  // byte is sent: a CR or LF in a value would end the header early.
  if (Status st = wire::CheckRequest(req.Method, req.Headers); !st) {
    return Fail(Error::Prefix(ex->prefix, st.error()));
  }
  if (const std::string& value = proxy_env_.For(ex->url); !value.empty()) {
    auto p = winProxy(value, proxy_env_.NameFor(ex->url));
    if (!p) return Fail(Error::Prefix(ex->prefix, p.error()));
    ex->proxy = std::move(*p);
  }
  if (last_ != nullptr && !waitDone(*last_, ex->deadline, req.Cancel)) {
    return Fail(req.Cancel.stop_requested() ? canceled : timed_out);
  }
  ex->req = req;
  ex->req.Cancel = {};
  last_ = ex;
  try {
    std::thread([ex] { work(ex); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: an unbounded call beats no call at all.
    work(ex);
  }
  // A little beyond the limit, so that WinHTTP's own time-out, armed with
  // the same limit, normally ends the exchange and words the error.
  if (waitDone(*ex, ex->deadline + std::chrono::seconds(1), req.Cancel)) {
    std::lock_guard done(ex->mu);
    return std::move(*ex->result);
  }
  ex->Abandon();
  return Fail(req.Cancel.stop_requested() ? canceled : timed_out);
}

}  // namespace

std::unique_ptr<Transport> NewTransport(std::chrono::milliseconds timeout) {
  return std::make_unique<WinHttpTransport>(timeout);
}

}  // namespace quorin::net
