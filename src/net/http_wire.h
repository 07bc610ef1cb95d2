// HTTP/1.1 message framing for our own client: the request head we send,
// the answer head we parse, and the chunked transfer coding. No I/O here, so
// every rule is tested on every host without a socket.
#ifndef QUORIN_NET_HTTP_WIRE_H_
#define QUORIN_NET_HTTP_WIRE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http.h"

namespace quorin::net::wire {

// Answer heads longer than this are refused rather than buffered.
inline constexpr size_t kMaxHeadSize = 64 * 1024;

// Fails on a method that is not a token, or a header name or value that
// would break the framing (CR, LF or NUL in a value, a name that is not a
// token): "invalid header field value for \"Authorization\"". Both
// transports refuse such requests before anything is sent.
Status CheckRequest(std::string_view method,
                    const std::vector<Header>& headers);

// The request head: request line, Host, the caller's headers as given (a
// caller's Host or Content-Length is replaced by ours), Content-Length when
// there is a body (or the method implies one), then `extra` lines (each ending
// in CRLF, e.g. Proxy-Authorization). Fails as CheckRequest does.
Result<std::string> RequestHead(std::string_view method,
                                std::string_view target, std::string_view host,
                                const std::vector<Header>& headers,
                                const std::optional<std::string>& body,
                                std::string_view extra = {});

// Where the answer head in `buf` ends (just past its empty line), or 0 while
// it is incomplete.
size_t HeadEnd(std::string_view buf);

// How the length of an answer's body is known.
enum class Framing { kNone, kLength, kChunked, kUntilClose };

struct ResponseHead {
  int Status = 0;
  bool KeepAlive = false;  // the server lets the connection be reused
  Framing Body = Framing::kUntilClose;
  uint64_t Length = 0;  // for Framing::kLength
};

// A Content-Length value: 1 to 18 ASCII digits and nothing else.
bool ParseDecimal(std::string_view s, uint64_t* out);

// Parses a complete head (as delimited by HeadEnd). `head_request`: the
// answer to HEAD has no body whatever its headers say.
Result<ResponseHead> ParseResponseHead(std::string_view head,
                                       bool head_request);

// Decodes the chunked transfer coding as bytes arrive.
class ChunkedDecoder {
 public:
  // Consumes all of `in` (or up to the end of the coding) and appends the
  // data to `out`. Returns the bytes consumed.
  Result<size_t> Feed(std::string_view in, std::string* out);
  // The last chunk and the trailer have been read.
  bool Done() const { return state_ == State::kDone; }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone };
  State state_ = State::kSize;
  uint64_t left_ = 0;  // data bytes left in the current chunk
  std::string line_;   // a size or trailer line collected so far
};

// Standard base64 with padding (for Basic credentials).
std::string Base64(std::string_view data);

}  // namespace quorin::net::wire

#endif  // QUORIN_NET_HTTP_WIRE_H_
