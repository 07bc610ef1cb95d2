// HTTP transport on libcurl: one easy handle per transport, so that its
// connection cache carries connections from one request to the next.
#include <curl/curl.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "platform/http.h"

namespace quorin::http {
namespace {

// Compares two strings without regard to ASCII case; different lengths are unequal at once. Only
// A–Z are folded, so "Content-Length" matches "content-length".
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// "Couldn't connect" -> "couldn't connect"; acronyms ("SSL ...") stay.
std::string lowerFirst(std::string s) {
  // The first letter is lowered only when a second character follows that is not uppercase.
  // "Couldn't" becomes "couldn't", while "SSL" and a one-letter string stay as they are.
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' &&
      !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string limitText(std::chrono::milliseconds t) {
  // Whole seconds print as seconds: 30000 ms gives "30s" and 1500 ms gives "1500ms".
  if (t.count() % 1000 == 0) return std::to_string(t.count() / 1000) + "s";
  return std::to_string(t.count()) + "ms";
}

// What one transfer saw of the answer head and body.
struct Exchange {
  // The most body bytes kept; zero means the caller wants no body at all.
  size_t limit = 0;
  // An answer with this status has its limit forced to zero when its head ends.
  int skip_status = 0;
  bool head_request = false;
  int status = 0;
  bool head_done = false;  // the final answer's head is complete
  bool body_expected = true;
  bool stopped = false;  // we cut the transfer short on purpose
  std::string body;
};

// curl calls this once per head line, for interim and final answers alike. Any return value other
// than the line's size makes curl abort the transfer with CURLE_WRITE_ERROR.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer head (an interim 1xx answer may come first).
    size_t sp = line.find(' ');
    // The three characters after the first space give the status: "HTTP/1.1 404 Not Found" yields
    // 404. A line without a space yields 0.
    ex->status = sp == std::string_view::npos
                     ? 0
                     : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    ex->head_done = false;
    // HEAD, 204, 304 and 1xx answers carry no body, so ending their head never counts as dropping
    // one.
    ex->body_expected = !(ex->head_request || ex->status == 204 ||
                          ex->status == 304 || ex->status < 200);
    return line.size();
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    // Trimming leading blanks and trailing CR, LF and spaces lets "Content-Length: 0\r\n" compare
    // as "0".
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' ||
                              value.back() == ' ')) {
      value.remove_suffix(1);
    }
    if (equalFold(name, "content-length") && value == "0") {
      ex->body_expected = false;
    }
    return line.size();
  }
  // Requiring a final status keeps the end of an interim 1xx head from counting as the head of the
  // answer.
  if ((line == "\r\n" || line == "\n") && ex->status >= 200) {
    ex->head_done = true;
    if (ex->status == ex->skip_status) ex->limit = 0;
    if (ex->limit == 0 && ex->body_expected) {
      // The caller does not want the body: drop the connection now rather
      // than wait for a body nobody reads.
      ex->stopped = true;
      return 0;
    }
  }
  return line.size();
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  // body never grows past limit, so room cannot wrap. With a limit of 10, 8 bytes held and a
  // 5-byte chunk, 2 bytes are appended and the transfer stops.
  size_t room = ex->limit - ex->body.size();
  if (len > room) {
    ex->body.append(data, room);
    ex->stopped = true;
    return 0;  // aborts the transfer; the rest is dropped with the connection
  }
  ex->body.append(data, len);
  return len;
}

class CurlTransport : public Transport {
 public:
  // Proxy and trust-store settings are read from the environment once, here. A null handle from
  // curl_easy_init is reported by each later Do.
  explicit CurlTransport(std::chrono::milliseconds timeout)
      : timeout_(timeout) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    handle_ = curl_easy_init();
    proxy_ = ReadProxyEnv();
    ca_file_ = env::Get("SSL_CERT_FILE").value_or("");
    ca_dir_ = env::Get("SSL_CERT_DIR").value_or("");
  }
  ~CurlTransport() override {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
  }
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  Result<Response> Do(const Request& req) override;

 private:
  std::string describe(CURLcode code, const std::string& errbuf,
                       const ParsedURL& url) const;

  std::chrono::milliseconds timeout_;
  // Serialises Do, since one easy handle cannot serve two transfers at once.
  std::mutex mu_;
  CURL* handle_ = nullptr;
  ProxyEnv proxy_;
  std::string ca_file_, ca_dir_;
};

std::string CurlTransport::describe(CURLcode code, const std::string& errbuf,
                                    const ParsedURL& url) const {
  std::string detail = !errbuf.empty() ? errbuf : curl_easy_strerror(code);
  long os_errno = 0;
  // The system error of the last socket operation; used for connect, send and receive failures
  // when it is non-zero.
  curl_easy_getinfo(handle_, CURLINFO_OS_ERRNO, &os_errno);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "lookup " + url.Host + ": no such host";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "proxyconnect: lookup of the proxy failed: " + lowerFirst(detail);
    case CURLE_COULDNT_CONNECT:
      if (os_errno != 0) {
        return "dial tcp " + url.HostPort + ": " +
               lowerFirst(std::strerror(static_cast<int>(os_errno)));
      }
      return "dial tcp " + url.HostPort + ": " + lowerFirst(detail);
    case CURLE_OPERATION_TIMEDOUT:
      return "time limit of " + limitText(timeout_) +
             " exceeded while awaiting the answer";
    case CURLE_PEER_FAILED_VERIFICATION: {
      // "SSL certificate problem: self-signed certificate" and the like.
      constexpr std::string_view kNoise = "SSL certificate problem: ";
      if (detail.starts_with(kNoise)) detail.erase(0, kNoise.size());
      return "tls: certificate not trusted: " + lowerFirst(detail);
    }
    case CURLE_SSL_CONNECT_ERROR:
      return "tls: handshake failed: " + lowerFirst(detail);
    case CURLE_SSL_CACERT_BADFILE:
      return "tls: cannot load the trust store: " + lowerFirst(detail);
    case CURLE_GOT_NOTHING:
      return "EOF (the server closed the connection without answering)";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (os_errno != 0) {
        return "connection lost: " +
               lowerFirst(std::strerror(static_cast<int>(os_errno)));
      }
      return "connection lost: " + lowerFirst(detail);
    default:
      return lowerFirst(detail);
  }
}

Result<Response> CurlTransport::Do(const Request& req) {
  auto url = ParseURL(req.Method, req.URL);
  if (!url) return Fail(url.error());
  const std::string prefix = ErrorPrefix(req.Method, req.URL);
  if (handle_ == nullptr) return Fail(prefix + "cannot create a curl handle");

  // The lock is taken only after parsing, so a bad URL fails without waiting for another transfer.
  std::lock_guard lock(mu_);
  CURL* h = handle_;
  // The reset also clears the previous request's options and callbacks, which is why every option
  // is set again below.
  curl_easy_reset(h);  // keeps the connection cache

  std::string target = url->Scheme + "://" + url->HostPort + url->Target;
  Exchange ex;
  ex.limit = req.ReadLimit;
  ex.skip_status = req.SkipBodyStatus;
  ex.head_request = req.Method == "HEAD";
  // When curl writes nothing into the zeroed buffer, it reads as empty and describe falls back to
  // curl_easy_strerror.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  // Redirects are not followed; a 3xx answer goes back to the caller as is.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_.c_str());
  if (!ca_dir_.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, ca_dir_.c_str());

  // Proxy selection is ours (not curl's own environment lookup), so that
  // both builds route the same way and loopback never goes through a proxy.
  const std::string& proxy = proxy_.For(*url);
  if (!proxy.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    // An empty NOPROXY keeps curl's own no_proxy handling from overriding the choice made here.
    // Suppressing CONNECT headers keeps the proxy's "200" head away from onHeader, whose head-end
    // logic could otherwise stop a transfer before the real answer.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  }

  // Headers: the caller's, and none of curl's defaults.
  curl_slist* headers = nullptr;
  bool has_accept = false, has_expect = false, has_type = false;
  for (const Header& hd : req.Headers) {
    has_accept |= equalFold(hd.Name, "Accept");
    has_expect |= equalFold(hd.Name, "Expect");
    has_type |= equalFold(hd.Name, "Content-Type");
    // In curl, "Name;" sends a header with an empty value, while "Name:" alone, as used below,
    // removes one of curl's default headers.
    std::string line = hd.Name + (hd.Value.empty() ? ";" : ": " + hd.Value);
    headers = curl_slist_append(headers, line.c_str());
  }
  if (!has_accept) headers = curl_slist_append(headers, "Accept:");
  // These remove curl's default Accept header, its Expect: 100-continue on larger bodies, and its
  // form Content-Type on POST data.
  if (!has_expect) headers = curl_slist_append(headers, "Expect:");
  if (req.Body && !has_type)
    headers = curl_slist_append(headers, "Content-Type:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  if (req.Body) {
    // The explicit size lets a body that contains NUL bytes go out whole. The data is not copied,
    // which is fine because perform finishes before Do returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(req.Body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body->data());
    if (req.Method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    }
  } else if (req.Method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.Method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);

  CURLcode code = curl_easy_perform(h);
  // Nothing of this call may stay referenced by the handle.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);

  // Any failure before a final head is complete is a request error. A failure after it still
  // yields a response.
  if (code != CURLE_OK && !ex.head_done) {
    return Fail(prefix + describe(code, errbuf, *url));
  }
  Response resp;
  resp.Status = ex.status;
  // On success, curl's own record of the status replaces the one parsed in onHeader.
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    resp.Status = static_cast<int>(status);
  } else if (!(code == CURLE_WRITE_ERROR && ex.stopped)) {
    resp.BodyError = describe(code, errbuf, *url);
  }
  resp.Body = std::move(ex.body);
  return resp;
}

}  // namespace

std::unique_ptr<Transport> NewTransport(std::chrono::milliseconds timeout) {
  return std::make_unique<CurlTransport>(timeout);
}

}  // namespace quorin::http
