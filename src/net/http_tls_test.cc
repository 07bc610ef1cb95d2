// https through the POSIX transport against a local TLS server whose
// certificates are made here, trusted through SSL_CERT_FILE, directly and
// through a local CONNECT proxy.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"
#include "platform/console.h"
#include "support/listener.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorin::net {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Like the agent's main: a peer that hangs up makes writes fail with EPIPE
// instead of ending the test program.
[[maybe_unused]] const bool kBrokenPipeIgnored =
    (console::IgnoreBrokenPipe(), true);

// A key and certificate: a self-signed CA when `issuer` is null, else a leaf
// issued by it with the alternative names `san` ("DNS:a,IP:1.2.3.4"; none
// when empty, so that only the subject's common name names it).
struct Cert {
  EVP_PKEY* key = nullptr;
  X509* x509 = nullptr;
  Cert(const char* cn, const Cert* issuer, const char* san) {
    key = EVP_EC_gen("P-256");
    x509 = X509_new();
    X509_set_version(x509, 2);
    static std::atomic<long> serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(x509), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x509), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x509), 24 * 3600);
    X509_set_pubkey(x509, key);
    X509_NAME* name = X509_get_subject_name(x509);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1,
                               -1, 0);
    X509_set_issuer_name(x509, issuer ? X509_get_subject_name(issuer->x509)
                                      : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer->x509 : x509, x509, nullptr, nullptr,
                   0);
    bool ca = issuer == nullptr;
    std::vector<std::pair<int, const char*>> exts = {
        {NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE"},
        {NID_subject_key_identifier, "hash"}};
    if (ca) {
      exts.push_back({NID_key_usage, "critical,keyCertSign,cRLSign"});
    } else {
      if (san[0] != '\0') exts.push_back({NID_subject_alt_name, san});
      exts.push_back({NID_authority_key_identifier, "keyid:always"});
    }
    for (auto [nid, value] : exts) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(x509, e, -1);
      X509_EXTENSION_free(e);
    }
    X509_sign(x509, issuer ? issuer->key : key, EVP_sha256());
  }
  ~Cert() {
    X509_free(x509);
    EVP_PKEY_free(key);
  }
  void WritePEM(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_X509(f, x509);
    std::fclose(f);
  }
};

// Reads a request head from a plain socket or a TLS session.
template <class ReadFn>
std::string readHead(ReadFn read) {
  std::string buf;
  char c;
  while (buf.find("\r\n\r\n") == std::string::npos && read(&c) == 1) buf += c;
  return buf;
}

// Accepts connections one at a time, makes them TLS with `cert`, and answers
// every request with `answer`. Records request heads and handshakes done.
// After an answer the connection stays open for the next request, or ends
// with close_notify, or is cut without it.
class TlsServer {
 public:
  enum class End { kKeepOpen, kCloseNotify, kCut };
  explicit TlsServer(const Cert& cert,
                     std::string answer =
                         "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure",
                     End end = End::kKeepOpen)
      : answer_(std::move(answer)), end_(end) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert.x509);
    SSL_CTX_use_PrivateKey(ctx_, cert.key);
    thread_ = std::thread([this] { run(); });
  }
  ~TlsServer() {
    stopping_ = true;
    test::ShutdownSocket(listener_.socket());
    if (int c = current_.load(); c >= 0) shutdown(c, SHUT_RDWR);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  int port() const { return listener_.port(); }
  int handshakes() const { return handshakes_; }
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void run() {
    while (!stopping_) {
      int c = static_cast<int>(test::Accept(listener_.socket()));
      if (c < 0) return;
      current_ = c;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        ++handshakes_;
        for (;;) {
          std::string head = readHead(
              [ssl](char* ch) { return SSL_read(ssl, ch, 1); });
          if (head.find("\r\n\r\n") == std::string::npos) break;
          {
            std::lock_guard lock(mu_);
            heads_.push_back(head);
          }
          SSL_write(ssl, answer_.data(), static_cast<int>(answer_.size()));
          if (end_ == End::kCloseNotify) SSL_shutdown(ssl);
          if (end_ != End::kKeepOpen) break;
        }
      }
      ERR_clear_error();
      SSL_free(ssl);
      current_ = -1;
      close(c);
    }
  }

  const std::string answer_;
  const End end_;
  SSL_CTX* ctx_;
  test::TestListener listener_;
  std::atomic<int> current_ = -1;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> handshakes_ = 0;
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

// A CONNECT proxy that sends every tunnel to 127.0.0.1 at the requested port
// (the names in the tests do not resolve), or refuses with `refuse_status`.
class ConnectProxy {
 public:
  explicit ConnectProxy(int refuse_status = 0) : refuse_(refuse_status) {
    acceptor_ = std::thread([this] { run(); });
  }
  ~ConnectProxy() {
    stopping_ = true;
    test::ShutdownSocket(listener_.socket());
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : relays_) t.join();
    for (int fd : fds_) close(fd);
  }
  std::string URL(const std::string& user_info = "") const {
    return "http://" + user_info +
           "127.0.0.1:" + std::to_string(listener_.port());
  }
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void run() {
    for (;;) {
      int c = static_cast<int>(test::Accept(listener_.socket()));
      if (c < 0 || stopping_) {
        if (c >= 0) close(c);
        return;
      }
      std::lock_guard lock(mu_);
      fds_.push_back(c);
      relays_.emplace_back([this, c] { relay(c); });
    }
  }

  void relay(int c) {
    std::string head =
        readHead([c](char* ch) { return static_cast<int>(recv(c, ch, 1, 0)); });
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
    if (refuse_ != 0) {
      std::string no = "HTTP/1.1 " + std::to_string(refuse_) +
                       " No\r\nContent-Length: 0\r\n\r\n";
      send(c, no.data(), no.size(), MSG_NOSIGNAL);
      return;
    }
    // "CONNECT host:port HTTP/1.1"
    size_t sp = head.find(' ', 8);
    size_t colon = head.rfind(':', sp);
    int port = std::stoi(head.substr(colon + 1, sp - colon - 1));
    int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    {
      std::lock_guard lock(mu_);
      fds_.push_back(up);
    }
    if (connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return;
    }
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
    pollfd p[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
    char buf[16384];
    while (!stopping_ && poll(p, 2, 100) >= 0) {
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
    }
  }

  int refuse_;
  test::TestListener listener_;
  std::atomic<bool> stopping_ = false;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> relays_;
  std::vector<std::string> heads_;
};

class HttpsTest : public ::testing::Test {
 protected:
  HttpsTest()
      : ca_("Test CA", nullptr, ""),
        other_ca_("Other CA", nullptr, ""),
        leaf_("leaf", &ca_, "DNS:quorin.invalid,IP:127.0.0.1") {
    ca_.WritePEM(dir_.Join("ca.pem"));
    other_ca_.WritePEM(dir_.Join("other.pem"));
  }
  std::string URL(const std::string& host, int port, const char* path) {
    return "https://" + host + ":" + std::to_string(port) + path;
  }

  test::TempDir dir_;
  test::ScopedEnv http_proxy_{"HTTP_PROXY", std::nullopt};
  test::ScopedEnv https_proxy_{"HTTPS_PROXY", std::nullopt};
  test::ScopedEnv https_proxy_lower_{"https_proxy", std::nullopt};
  test::ScopedEnv no_proxy_{"NO_PROXY", std::nullopt};
  test::ScopedEnv no_proxy_lower_{"no_proxy", std::nullopt};
  test::ScopedEnv cert_dir_{"SSL_CERT_DIR", std::nullopt};
  Cert ca_, other_ca_, leaf_;
};

TEST_F(HttpsTest, TrustedThroughSslCertFileAndReused) {
  test::ScopedEnv trust("SSL_CERT_FILE", dir_.Join("ca.pem"));
  TlsServer server(leaf_);
  auto t = NewTransport(std::chrono::seconds(10));
  for (const char* path : {"/a", "/b"}) {
    auto resp = t->Do({"GET", URL("127.0.0.1", server.port(), path),
                       {{"Authorization", "Bearer x"}}, {}, 100});
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_EQ(resp->Status, 200);
    EXPECT_EQ(resp->Body, "secure");
  }
  EXPECT_EQ(server.handshakes(), 1);
  auto heads = server.heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_THAT(heads[1], StartsWith("GET /b HTTP/1.1\r\nHost: 127.0.0.1:"));
}

TEST_F(HttpsTest, UntrustedPeersFailTheHandshake) {
  TlsServer server(leaf_);
  struct Case {
    std::string trust, host, why;
  } cases[] = {
      // The certificate names quorin.invalid and 127.0.0.1, not localhost.
      {"ca.pem", "localhost", "hostname mismatch"},
      {"other.pem", "127.0.0.1", "unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    test::ScopedEnv trust("SSL_CERT_FILE", dir_.Join(c.trust));
    std::string url = URL(c.host, server.port(), "/x");
    auto resp = NewTransport(std::chrono::seconds(10))
                    ->Do({"POST", url, {}, std::string("{}"), 100});
    ASSERT_FALSE(resp.has_value()) << c.host;
    EXPECT_EQ(resp.error().text(),
              "Post \"" + url + "\": tls: certificate not trusted: " + c.why);
  }
  EXPECT_TRUE(server.heads().empty());
}

// Only the alternative names name a host, a wildcard stands for one whole
// label, and a trailing dot is no part of a name (cert_names.h has the whole
// rule). The names do not resolve: a CONNECT proxy carries every tunnel to
// the local server; addresses are reached directly.
TEST_F(HttpsTest, HostNameRules) {
  test::ScopedEnv trust("SSL_CERT_FILE", dir_.Join("ca.pem"));
  ConnectProxy proxy;
  test::ScopedEnv via("HTTPS_PROXY", proxy.URL());
  struct Case {
    const char* cn;
    const char* san;
    std::string host;
    bool trusted;
  } cases[] = {
      {"quorin.invalid", "", "quorin.invalid", false},  // subject CN only
      {"127.0.0.1", "", "127.0.0.1", false},
      {"leaf", "DNS:127.0.0.1", "127.0.0.1", false},  // addresses: IP only
      {"leaf", "IP:127.0.0.1", "127.1", true},  // as the resolver reads it
      {"leaf", "DNS:*.test", "example.test", false},  // under a 1-label suffix
      {"leaf", "DNS:f*.example.test", "foo.example.test", false},
      {"leaf", "DNS:*o.example.test", "foo.example.test", false},
      {"leaf", "DNS:*.example.test", "foo.example.test", true},
      {"leaf", "DNS:*.example.test", "a.foo.example.test", false},
      {"leaf", "DNS:quorin.invalid", "quorin.invalid.", true},
      {"leaf", "DNS:quorin.invalid", "QUORIN.invalid", true},
      {"leaf", "DNS:quorin.invalid", "quorin.invalid..", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " vs " + c.san);
    Cert leaf(c.cn, &ca_, c.san);
    TlsServer server(leaf);
    std::string url = URL(c.host, server.port(), "/x");
    auto resp = NewTransport(std::chrono::seconds(10))->Do({"GET", url, {}, {}, 100});
    if (c.trusted) {
      EXPECT_TRUE(resp.has_value()) << resp.error().text();
    } else if (resp.has_value()) {
      ADD_FAILURE() << "trusted";
    } else {
      EXPECT_THAT(resp.error().text(),
                  ::testing::EndsWith(c.host.starts_with("127.")
                                          ? ": tls: certificate not trusted: "
                                            "IP address mismatch"
                                          : ": tls: certificate not trusted: "
                                            "hostname mismatch"));
    }
  }
}

// A body that runs to the end of the connection ends only with TLS's
// close_notify: a cut without it (which anyone on the path can make) is an
// error, not a shorter body.
TEST_F(HttpsTest, BodyUntilCloseNeedsCloseNotify) {
  test::ScopedEnv trust("SSL_CERT_FILE", dir_.Join("ca.pem"));
  const std::string answer = "HTTP/1.1 200 OK\r\n\r\n{\"version\":1";
  struct Case {
    TlsServer::End end;
    std::string body_error;
  } cases[] = {
      {TlsServer::End::kCloseNotify, ""},
      {TlsServer::End::kCut, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    TlsServer server(leaf_, answer, c.end);
    auto resp = NewTransport(std::chrono::seconds(10))
                    ->Do({"GET", URL("127.0.0.1", server.port(), "/c"), {}, {}, 100});
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_EQ(resp->Status, 200);
    EXPECT_EQ(resp->Body, "{\"version\":1");
    EXPECT_EQ(resp->BodyError, c.body_error);
  }
}

TEST_F(HttpsTest, ThroughAConnectProxy) {
  test::ScopedEnv trust("SSL_CERT_FILE", dir_.Join("ca.pem"));
  TlsServer server(leaf_);
  ConnectProxy proxy;
  test::ScopedEnv via("HTTPS_PROXY", proxy.URL("user:p%40ss@"));
  auto t = NewTransport(std::chrono::seconds(10));
  std::string url = URL("quorin.invalid", server.port(), "/c?v=1");
  for (int i = 0; i < 2; ++i) {
    auto resp = t->Do({"GET", url, {}, {}, 100});
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_EQ(resp->Body, "secure");
  }
  // One tunnel for both requests; the credentials go to the proxy only.
  auto tunnels = proxy.heads();
  ASSERT_EQ(tunnels.size(), 1u);
  std::string authority = "quorin.invalid:" + std::to_string(server.port());
  EXPECT_THAT(tunnels[0], StartsWith("CONNECT " + authority + " HTTP/1.1\r\n"));
  EXPECT_THAT(tunnels[0],
              HasSubstr("\r\nProxy-Authorization: Basic dXNlcjpwQHNz\r\n"));
  auto heads = server.heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_THAT(heads[0], StartsWith("GET /c?v=1 HTTP/1.1\r\nHost: " + authority +
                                   "\r\n"));
  EXPECT_THAT(heads[0], ::testing::Not(HasSubstr("Proxy-Authorization")));

  // A refusal for the credentials names the setting to fix; others stay
  // the proxy's word.
  struct Case {
    int status;
    std::string error;
  } cases[] = {
      {407,
       "the proxy refused the request (407): check the user and password "
       "in HTTPS_PROXY"},
      {403, "proxyconnect tcp: the proxy refused the tunnel: HTTP 403"},
  };
  for (const Case& c : cases) {
    ConnectProxy refusing(c.status);
    test::ScopedEnv via_refusing("HTTPS_PROXY", refusing.URL());
    auto resp =
        NewTransport(std::chrono::seconds(10))->Do({"GET", url, {}, {}, 100});
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().text(), "Get \"" + url + "\": " + c.error);
  }
}

}  // namespace
}  // namespace quorin::net
