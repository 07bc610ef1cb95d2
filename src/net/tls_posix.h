// TLS client sessions over a connected non-blocking socket, on OpenSSL.
// libssl is loaded on the first https request only (dlopen), so an agent that
// speaks plain http never maps or relocates it: that keeps megabytes of
// shared-library pages out of its resident memory.
#ifndef QUORIN_NET_TLS_POSIX_H_
#define QUORIN_NET_TLS_POSIX_H_

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"

namespace quorin::net::tls {

// What a step of a session needs before it can go on.
enum class Step { kDone, kWantRead, kWantWrite, kClosed, kFailed };

class Session;

// Trust settings for sessions: the system trust store (which honours
// SSL_CERT_FILE and SSL_CERT_DIR), peer verification always on, TLS 1.2 or
// newer. Made once per transport, on its first https request.
class Context {
 public:
  static Result<std::unique_ptr<Context>> New();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // A client session on `fd` that will verify the peer as `host` (a name or
  // an IP literal) and send it as SNI when it is a name. The certificate
  // must name the host by the rule of cert_names.h (its alternative names
  // only; a wildcard covers one whole label); one trailing dot is dropped.
  Result<std::unique_ptr<Session>> NewSession(int fd, const std::string& host);

 private:
  explicit Context(void* ctx) : ctx_(ctx) {}
  void* ctx_;  // SSL_CTX
};

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Step Handshake();
  Step Read(char* buf, size_t size, size_t* got);
  Step Write(const char* buf, size_t size, size_t* put);
  // After kClosed: the peer closed the connection without close_notify.
  bool truncated() const { return truncated_; }
  // After kFailed: why, as "tls: handshake failed: ..." for the handshake, or
  // "tls: certificate not trusted: ..." when the peer did not verify.
  const std::string& error() const { return error_; }

 private:
  friend class Context;
  explicit Session(void* ssl) : ssl_(ssl) {}
  Step finish(int rc, bool handshake);
  void* ssl_;                  // SSL
  std::string host_;           // the name or address the certificate must name
  const char* mismatch_ = "";  // what a certificate that does not is called
  std::string error_;
  bool truncated_ = false;
};

}  // namespace quorin::net::tls

#endif  // QUORIN_NET_TLS_POSIX_H_
