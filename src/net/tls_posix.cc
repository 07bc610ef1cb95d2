// OpenSSL through a table of entry points found with dlsym on first use.
// The prototypes come from OpenSSL's own headers (decltype), so a mismatch
// with the 3.x ABI fails to compile rather than at run time.
#include "net/tls_posix.h"

#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <string>

#include "net/cert_names.h"
#include "net/http_internal.h"
#include "net/ip.h"
#include "platform/os_error.h"

static_assert(OPENSSL_VERSION_MAJOR >= 3, "the TLS code needs OpenSSL 3");

namespace quorin::net::tls {
namespace {

#define QUORIN_SSL_FUNCTIONS(X)                                         \
  X(OPENSSL_init_ssl)                                                   \
  X(TLS_client_method)                                                  \
  X(SSL_CTX_new)                                                        \
  X(SSL_CTX_free)                                                       \
  X(SSL_CTX_ctrl)                                                       \
  X(SSL_CTX_set_options)                                                \
  X(SSL_CTX_set_verify)                                                 \
  X(SSL_CTX_set_default_verify_paths)                                   \
  X(SSL_new)                                                            \
  X(SSL_free)                                                           \
  X(SSL_ctrl)                                                           \
  X(SSL_set_fd)                                                         \
  X(SSL_connect)                                                        \
  X(SSL_read_ex)                                                        \
  X(SSL_write_ex)                                                       \
  X(SSL_get_error)                                                      \
  X(SSL_get_verify_result)                                              \
  X(SSL_get1_peer_certificate)                                          \
  X(X509_get_ext_d2i)                                                   \
  X(X509_free)                                                          \
  X(GENERAL_NAMES_free)                                                 \
  X(OPENSSL_sk_num)                                                     \
  X(OPENSSL_sk_value)                                                   \
  X(ASN1_STRING_get0_data)                                              \
  X(ASN1_STRING_length)                                                 \
  X(X509_verify_cert_error_string)                                      \
  X(ERR_get_error)                                                      \
  X(ERR_reason_error_string)                                            \
  X(ERR_clear_error)

struct Api {
#define QUORIN_SSL_MEMBER(name) decltype(&::name) name = nullptr;
  QUORIN_SSL_FUNCTIONS(QUORIN_SSL_MEMBER)
#undef QUORIN_SSL_MEMBER
};

// The loaded library, or the reason it could not be loaded. Loaded once per
// process and never unloaded (OpenSSL keeps global state).
struct Loaded {
  Api api;
  std::string error;
};

const Loaded& load() {
  static Loaded loaded;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = nullptr;
    std::string why;
    // The run-time name first: machines without the -dev package have only
    // the versioned file.
    for (const char* name : {"libssl.so.3", "libssl.so"}) {
      lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (lib != nullptr) break;
      if (why.empty()) why = dlerror();
    }
    if (lib == nullptr) {
      loaded.error = "tls: cannot load OpenSSL: " + why;
      return;
    }
    Api api;
#define QUORIN_SSL_LOOKUP(name)                                         \
  api.name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name));    \
  if (api.name == nullptr) {                                            \
    loaded.error = "tls: cannot load OpenSSL: no symbol " #name;        \
    return;                                                             \
  }
    QUORIN_SSL_FUNCTIONS(QUORIN_SSL_LOOKUP)
#undef QUORIN_SSL_LOOKUP
    if (api.OPENSSL_init_ssl(0, nullptr) != 1) {
      loaded.error = "tls: cannot initialise OpenSSL";
      return;
    }
    loaded.api = api;
  });
  return loaded;
}

const Api& api() { return load().api; }

// The text of OpenSSL error `e` (0: none, "").
std::string errorText(unsigned long e) {
  const char* reason = e != 0 ? api().ERR_reason_error_string(e) : nullptr;
  if (reason == nullptr) return e != 0 ? "error " + std::to_string(e) : "";
  return reason;
}

// The reason of the oldest queued OpenSSL error, and an empty queue after.
std::string queuedError() {
  unsigned long e = api().ERR_get_error();
  api().ERR_clear_error();
  return errorText(e);
}

// OpenSSL writes to the socket with write(2), which raises SIGPIPE on a
// connection the peer has reset. The agent ignores SIGPIPE, but a library
// must not count on that: the signal is blocked in this thread for the call
// and one it raised is taken back before unblocking.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
};

std::string asnText(const ASN1_STRING* s) {
  return std::string(
      reinterpret_cast<const char*>(api().ASN1_STRING_get0_data(s)),
      static_cast<size_t>(api().ASN1_STRING_length(s)));
}

// The DNS and IP entries of the subjectAltName of the peer's certificate.
CertNames peerNames(SSL* ssl) {
  const Api& a = api();
  CertNames out;
  X509* cert = a.SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) return out;
  auto* names = static_cast<GENERAL_NAMES*>(
      a.X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names != nullptr) {
    // sk_GENERAL_NAME_num and _value are macros over these.
    const auto* stack = reinterpret_cast<const OPENSSL_STACK*>(names);
    for (int i = 0; i < a.OPENSSL_sk_num(stack); ++i) {
      const auto* name =
          static_cast<const GENERAL_NAME*>(a.OPENSSL_sk_value(stack, i));
      if (name->type == GEN_DNS) {
        out.DNS.push_back(asnText(name->d.dNSName));
      } else if (name->type == GEN_IPADD) {
        out.IPs.push_back(asnText(name->d.iPAddress));
      }
    }
    a.GENERAL_NAMES_free(names);
  }
  a.X509_free(cert);
  return out;
}

}  // namespace

Result<std::unique_ptr<Context>> Context::New() {
  const Loaded& l = load();
  if (!l.error.empty()) return Fail(l.error);
  const Api& a = l.api;
  SSL_CTX* ctx = a.SSL_CTX_new(a.TLS_client_method());
  if (ctx == nullptr) {
    return Fail("tls: cannot create a context: " + queuedError());
  }
  auto out = std::unique_ptr<Context>(new Context(ctx));
  // SSL_CTX_set_min_proto_version is a macro over SSL_CTX_ctrl.
  a.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
  // No SSL_OP_IGNORE_UNEXPECTED_EOF: a connection that ends without
  // close_notify is told apart (Session::truncated), so that a body framed
  // by the end of the connection cannot be cut short unnoticed.
  a.SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (a.SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return Fail("tls: cannot load the trust store: " + queuedError());
  }
  return out;
}

Context::~Context() { api().SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

Result<std::unique_ptr<Session>> Context::NewSession(int fd,
                                                     const std::string& name) {
  // "example.com." is the same name as "example.com", which is how SNI
  // carries it.
  const std::string host =
      name.ends_with('.') ? name.substr(0, name.size() - 1) : name;
  const Api& a = api();
  SSL* ssl = a.SSL_new(static_cast<SSL_CTX*>(ctx_));
  if (ssl == nullptr) {
    return Fail("tls: cannot create a session: " + queuedError());
  }
  auto out = std::unique_ptr<Session>(new Session(ssl));
  // SSL_set_mode: a write may take a different buffer on retry (ours moves
  // through the request), and partial writes are fine.
  a.SSL_ctrl(ssl, SSL_CTRL_MODE,
             SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER,
             nullptr);
  bool ok = a.SSL_set_fd(ssl, fd) == 1;
  const bool address = ParseIP(host).has_value();
  if (ok && !address) {
    // SNI (SSL_set_tlsext_host_name, a macro over SSL_ctrl) for names.
    ok = a.SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME,
                    TLSEXT_NAMETYPE_host_name,
                    const_cast<char*>(host.c_str())) == 1;
  }
  if (!ok) return Fail("tls: cannot set up a session: " + queuedError());
  out->host_ = name;  // CertNamesHost drops the dot itself
  out->mismatch_ = address ? "IP address mismatch" : "hostname mismatch";
  return out;
}

Session::~Session() { api().SSL_free(static_cast<SSL*>(ssl_)); }

Step Session::finish(int rc, bool handshake) {
  const Api& a = api();
  SSL* ssl = static_cast<SSL*>(ssl_);
  int saved_errno = errno;
  switch (a.SSL_get_error(ssl, rc)) {
    case SSL_ERROR_WANT_READ:
      return Step::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return Step::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      a.ERR_clear_error();
      return Step::kClosed;
    case SSL_ERROR_SYSCALL: {
      std::string queued = queuedError();
      if (!queued.empty()) {
        error_ = queued;
      } else if (saved_errno != 0) {
        error_ = platform::OsErrorText(saved_errno);
      } else {
        if (!handshake) {  // an end without close_notify (OpenSSL 1.1)
          truncated_ = true;
          return Step::kClosed;
        }
        error_ = "the server closed the connection";
      }
      break;
    }
    default: {
      long verify = handshake ? a.SSL_get_verify_result(ssl) : X509_V_OK;
      if (verify != X509_V_OK) {
        a.ERR_clear_error();
        error_ = std::string("tls: certificate not trusted: ") +
                 a.X509_verify_cert_error_string(verify);
        return Step::kFailed;
      }
      unsigned long e = a.ERR_get_error();
      a.ERR_clear_error();
      if (ERR_GET_LIB(e) == ERR_LIB_SSL &&
          ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        // The peer closed the connection without close_notify.
        if (!handshake) {
          truncated_ = true;
          return Step::kClosed;
        }
        error_ = "the server closed the connection";
        break;
      }
      error_ = errorText(e);
      if (error_.empty()) error_ = "unknown error";
      // What OpenSSL says when the first bytes back are no TLS record, as
      // when a plain-HTTP server answers the handshake with an HTTP error.
      if (handshake && ERR_GET_LIB(e) == ERR_LIB_SSL &&
          ERR_GET_REASON(e) == SSL_R_WRONG_VERSION_NUMBER) {
        error_ += " (" + std::string(internal::kPlainHttpHint) + ")";
      }
      break;
    }
  }
  error_ = (handshake ? "tls: handshake failed: " : "tls: ") + error_;
  return Step::kFailed;
}

Step Session::Handshake() {
  SigpipeBlock block;
  api().ERR_clear_error();
  errno = 0;
  SSL* ssl = static_cast<SSL*>(ssl_);
  int rc = api().SSL_connect(ssl);
  if (rc != 1) return finish(rc, true);
  // OpenSSL has verified the chain; whether the certificate names the host
  // is the rule both transports share, checked before anything is sent.
  if (!CertNamesHost(peerNames(ssl), host_)) {
    error_ = "tls: certificate not trusted: " + std::string(mismatch_);
    return Step::kFailed;
  }
  return Step::kDone;
}

Step Session::Read(char* buf, size_t size, size_t* got) {
  SigpipeBlock block;
  api().ERR_clear_error();
  errno = 0;
  *got = 0;
  int rc = api().SSL_read_ex(static_cast<SSL*>(ssl_), buf, size, got);
  return rc == 1 ? Step::kDone : finish(rc, false);
}

Step Session::Write(const char* buf, size_t size, size_t* put) {
  SigpipeBlock block;
  api().ERR_clear_error();
  errno = 0;
  *put = 0;
  int rc = api().SSL_write_ex(static_cast<SSL*>(ssl_), buf, size, put);
  return rc == 1 ? Step::kDone : finish(rc, false);
}

}  // namespace quorin::net::tls
