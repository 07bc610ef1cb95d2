// HTTP/1.1 framing: lenient about what servers commonly send (bare LF line
// ends, a missing reason phrase), strict about anything that would let a body
// be read with the wrong length or a head be read two ways (RFC 9112: only
// HTTP/1.0 and HTTP/1.1, no folded lines, no blank before a colon). Values
// quoted in errors are cut (QuoteExcerpt): a hostile server must not fill
// the log.
#include "net/http_wire.h"

#include <string>
#include <string_view>

#include "base/text.h"

namespace quorin::net::wire {
namespace {

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
              (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                  std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Whether the comma-separated `list` holds `word` (any letter case).
bool listHas(std::string_view list, std::string_view word) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (AsciiEqualFold(trimOWS(list.substr(0, comma)), word)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

bool ParseDecimal(std::string_view s, uint64_t* out) {
  if (s.empty() || s.size() > 18) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

Status CheckRequest(std::string_view method,
                    const std::vector<Header>& headers) {
  if (!isToken(method)) return Fail("invalid method " + QuoteExcerpt(method));
  for (const Header& h : headers) {
    if (!isToken(h.Name)) {
      return Fail("invalid header field name " + QuoteExcerpt(h.Name));
    }
    for (char c : h.Value) {
      if (c == '\r' || c == '\n' || c == '\0') {
        return Fail("invalid header field value for " + QuoteExcerpt(h.Name));
      }
    }
  }
  return {};
}

Result<std::string> RequestHead(std::string_view method,
                                std::string_view target, std::string_view host,
                                const std::vector<Header>& headers,
                                const std::optional<std::string>& body,
                                std::string_view extra) {
  if (Status st = CheckRequest(method, headers); !st) return Fail(st.error());
  std::string out;
  out.reserve(256);
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(host).append("\r\n");
  for (const Header& h : headers) {
    if (AsciiEqualFold(h.Name, "Host") ||
        AsciiEqualFold(h.Name, "Content-Length")) {
      continue;
    }
    out.append(h.Name).append(": ").append(h.Value).append("\r\n");
  }
  // Servers may refuse a POST or PUT without a length (411), so an empty one
  // is still announced.
  if (body || method == "POST" || method == "PUT" || method == "PATCH") {
    out.append("Content-Length: ")
        .append(std::to_string(body ? body->size() : 0))
        .append("\r\n");
  }
  out.append(extra);
  out.append("\r\n");
  return out;
}

size_t HeadEnd(std::string_view buf) {
  // The empty line may end in CRLF or, from sloppy servers, a bare LF.
  for (size_t i = buf.find('\n'); i != std::string_view::npos;
       i = buf.find('\n', i + 1)) {
    if (i + 1 < buf.size() && buf[i + 1] == '\n') return i + 2;
    if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') {
      return i + 3;
    }
  }
  return 0;
}

Result<ResponseHead> ParseResponseHead(std::string_view head,
                                       bool head_request) {
  auto nextLine = [&head]() {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  std::string_view status_line = nextLine();
  // "HTTP/1.1 200 OK"; the reason phrase may be missing.
  if (status_line.size() < 12 ||
      !(status_line.starts_with("HTTP/1.1 ") ||
        status_line.starts_with("HTTP/1.0 ")) ||
      (status_line.size() > 12 && status_line[12] != ' ')) {
    return Fail("malformed HTTP response " + QuoteExcerpt(status_line));
  }
  std::string_view code = status_line.substr(9, 3);
  uint64_t status = 0;
  if (!ParseDecimal(code, &status) || status < 100) {
    return Fail("malformed HTTP status code " + QuoteExcerpt(code));
  }
  ResponseHead out;
  out.Status = static_cast<int>(status);
  bool http11 = status_line[7] == '1';
  bool close = false, keep_alive = false, chunked = false, coded = false;
  std::optional<uint64_t> length;
  for (std::string_view line = nextLine(); !line.empty(); line = nextLine()) {
    // RFC 9112: no folded lines, no blank between the name and the colon,
    // and no CR or NUL inside a line. A server that sends any of these may
    // be read one way here and another way by a proxy on the path.
    if (line.front() == ' ' || line.front() == '\t') {
      return Fail("malformed HTTP header: obsolete line folding " +
                  QuoteExcerpt(line));
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon)) ||
        line.find_first_of(std::string_view("\r\0", 2)) !=
            std::string_view::npos) {
      return Fail("malformed HTTP header " + QuoteExcerpt(line));
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimOWS(line.substr(colon + 1));
    if (AsciiEqualFold(name, "Content-Length")) {
      uint64_t v = 0;
      if (!ParseDecimal(value, &v)) {
        return Fail("bad Content-Length " + QuoteExcerpt(value));
      }
      if (length && *length != v) {
        return Fail("conflicting Content-Length headers");
      }
      length = v;
    } else if (AsciiEqualFold(name, "Transfer-Encoding")) {
      coded = true;
      // Only the last coding tells how the message ends.
      size_t comma = value.rfind(',');
      std::string_view last = trimOWS(
          comma == std::string_view::npos ? value : value.substr(comma + 1));
      chunked = AsciiEqualFold(last, "chunked");
    } else if (AsciiEqualFold(name, "Connection")) {
      close |= listHas(value, "close");
      keep_alive |= listHas(value, "keep-alive");
    }
  }
  if (head_request || out.Status < 200 || out.Status == 204 ||
      out.Status == 304) {
    out.Body = Framing::kNone;
  } else if (coded) {
    out.Body = chunked ? Framing::kChunked : Framing::kUntilClose;
  } else if (length) {
    out.Body = *length == 0 ? Framing::kNone : Framing::kLength;
    out.Length = *length;
  } else {
    out.Body = Framing::kUntilClose;
  }
  // A length beside a transfer coding smells of request smuggling: the
  // connection is not trusted for another request. Nor is it after an
  // HTTP/1.0 answer with a transfer coding, which HTTP/1.0 does not have: its
  // framing is faulty, whatever keep-alive says (RFC 9112, section 6.1).
  out.KeepAlive = !close && (http11 || keep_alive) &&
                  out.Body != Framing::kUntilClose && !(coded && length) &&
                  (http11 || !coded);
  return out;
}

Result<size_t> ChunkedDecoder::Feed(std::string_view in, std::string* out) {
  constexpr size_t kMaxLine = 4096;
  size_t used = 0;
  while (used < in.size() && state_ != State::kDone) {
    if (state_ == State::kData) {
      size_t n = in.size() - used;
      if (n > left_) n = static_cast<size_t>(left_);
      out->append(in.substr(used, n));
      used += n;
      left_ -= n;
      if (left_ == 0) state_ = State::kDataEnd;
      continue;
    }
    // Size, data-end and trailer states read whole lines.
    size_t nl = in.find('\n', used);
    size_t end = nl == std::string_view::npos ? in.size() : nl;
    line_.append(in.substr(used, end - used));
    used = nl == std::string_view::npos ? in.size() : nl + 1;
    if (line_.size() > kMaxLine) return Fail("chunked encoding: line too long");
    if (nl == std::string_view::npos) break;
    std::string_view line = line_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (state_ == State::kSize) {
      // "1a;name=value": the extensions after ';' are ignored.
      std::string_view digits = trimOWS(line.substr(0, line.find(';')));
      if (digits.empty() || digits.size() > 15) {
        return Fail("chunked encoding: bad chunk size " + QuoteExcerpt(line));
      }
      uint64_t v = 0;
      for (char c : digits) {
        int d = HexDigitValue(c);
        if (d < 0) {
          return Fail("chunked encoding: bad chunk size " + QuoteExcerpt(line));
        }
        v = v * 16 + static_cast<uint64_t>(d);
      }
      left_ = v;
      state_ = v == 0 ? State::kTrailer : State::kData;
    } else if (state_ == State::kDataEnd) {
      if (!line.empty()) {
        return Fail("chunked encoding: missing line end after chunk data");
      }
      state_ = State::kSize;
    } else if (line.empty()) {  // kTrailer: an empty line ends it
      state_ = State::kDone;
    }
    line_.clear();
  }
  return used;
}

std::string Base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v =
        static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16 |
        static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8 |
        static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < data.size()) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(data[i]))
                 << 16;
    if (i + 1 < data.size()) {
      v |= static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    }
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace quorin::net::wire
