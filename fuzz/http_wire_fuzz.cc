// libFuzzer target for the HTTP/1.1 framing of our own client: the answer
// head (HeadEnd, ParseResponseHead, interim answers skipped as the transport
// does), the chunked decoder, and the request head's refusal of anything that
// would add a line.
//
// The answer bytes are read once whole and once cut into pieces as a socket
// might deliver them; the outcome must not depend on the cut.
//
// Input: one byte of options, four bytes that seed the cut, then the bytes
// the server sends. Option bit 0: the request was HEAD; bit 1: the bytes are
// instead header names and values for RequestHead, separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_wire.h"

namespace {

namespace wire = quorin::net::wire;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "http_wire_fuzz: %s\n", what);
  std::abort();
}

// Where a socket's reads end: pieces of 1..64 bytes, now and then a large
// one, drawn from a seed so that a crash replays.
class Cuts {
 public:
  explicit Cuts(uint32_t seed) : state_(seed | 1) {}
  size_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_ % 16 == 0 ? 4096 : 1 + state_ % 64;
  }

 private:
  uint32_t state_;
};

// What reading an answer yields, as the transport reads it.
struct Outcome {
  size_t head_end = 0;  // in the whole stream; 0 when no final head came
  std::optional<std::string> head_error;
  wire::ResponseHead head;
  int interim = 0;  // 1xx heads skipped
  // The chunked decoder run over the bytes after the head (the whole stream
  // when there is none), whatever the head announced.
  std::string body;
  std::optional<std::string> body_error;
  size_t used = 0;  // bytes the decoder took, when it did not fail
  bool done = false;

  bool operator==(const Outcome& o) const {
    return head_end == o.head_end && head_error == o.head_error &&
           head.Status == o.head.Status && head.KeepAlive == o.head.KeepAlive &&
           head.Body == o.head.Body && head.Length == o.head.Length &&
           interim == o.interim && body == o.body &&
           body_error == o.body_error && used == o.used && done == o.done;
  }
};

// Reads `stream` in pieces of the sizes `cuts` gives (all at once when null).
Outcome Read(std::string_view stream, bool head_request, Cuts* cuts) {
  Outcome out;
  size_t pos = 0;  // bytes of the stream delivered
  auto piece = [&]() {
    size_t n = cuts ? cuts->Next() : stream.size();
    if (n > stream.size() - pos) n = stream.size() - pos;
    std::string_view p = stream.substr(pos, n);
    pos += n;
    return p;
  };
  std::string buf;
  size_t erased = 0;  // interim heads dropped from the front of buf
  bool have_head = false;
  while (!have_head) {
    size_t end = wire::HeadEnd(buf);
    if (end == 0) {
      if (pos == stream.size()) break;
      buf.append(piece());
      continue;
    }
    auto parsed = wire::ParseResponseHead(std::string_view(buf).substr(0, end),
                                          head_request);
    if (!parsed) {
      out.head_error = parsed.error().text();
      return out;
    }
    if (parsed->Status < 200 && parsed->Status != 101) {
      ++out.interim;
      buf.erase(0, end);
      erased += end;
      continue;
    }
    out.head = *parsed;
    out.head_end = erased + end;
    buf.erase(0, end);
    have_head = true;
  }
  if (!have_head) {
    // No head: the decoder gets the stream from its start instead.
    buf.assign(stream.substr(0, pos));
    out.interim = 0;
  }
  wire::ChunkedDecoder chunked;
  std::string_view next = buf;
  size_t consumed = 0;
  for (;;) {
    auto used = chunked.Feed(next, &out.body);
    if (!used) {
      out.body_error = used.error().text();
      break;
    }
    Check(*used <= next.size(), "Feed consumed more than it was given");
    consumed += *used;
    if (chunked.Done() || pos == stream.size()) break;
    Check(*used == next.size(), "Feed left bytes before the end");
    next = piece();
  }
  // After a fault the count says nothing: the coding is broken anyway.
  out.used = out.body_error ? 0 : consumed;
  out.done = chunked.Done();
  return out;
}

void CheckHead(std::string_view stream, const Outcome& o, bool head_request) {
  if (o.head_error) {
    Check(!o.head_error->empty(), "empty error text");
    return;
  }
  if (o.head_end == 0) return;
  const wire::ResponseHead& h = o.head;
  Check(h.Status >= 101 && h.Status <= 999, "status range");
  Check(h.Status >= 200 || h.Status == 101, "interim answer taken as final");
  if (head_request) Check(h.Body == wire::Framing::kNone, "a body after HEAD");
  if (h.Body == wire::Framing::kLength)
    Check(h.Length > 0, "empty length framing");
  // A connection whose answer ends only at its close is never reused.
  if (h.KeepAlive) {
    Check(h.Body != wire::Framing::kUntilClose,
          "reuse after a body read to close");
  }
  // The head ends in an empty line, and no shorter prefix holds one.
  std::string_view head = stream.substr(0, o.head_end);
  Check(head.ends_with("\n\n") || head.ends_with("\n\r\n"), "head end");
  Check(wire::HeadEnd(head.substr(0, head.size() - 1)) == 0 || o.interim > 0,
        "an earlier head end");
}

// Header names and values from NUL-separated bytes: a head that RequestHead
// builds has exactly one line per header and ends where HeadEnd says.
void CheckRequestHead(std::string_view data) {
  std::vector<std::string> parts;
  for (;;) {
    size_t nul = data.find('\0');
    parts.emplace_back(data.substr(0, nul));
    if (nul == std::string_view::npos) break;
    data.remove_prefix(nul + 1);
  }
  std::vector<quorin::net::Header> headers;
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    headers.push_back({parts[i], parts[i + 1]});
  }
  auto head =
      wire::RequestHead("POST", "/api", "h:1", headers, std::string("{}"));
  if (!head) return;
  size_t kept = 0;
  for (const auto& h : headers) {
    std::string lower;
    for (char c : h.Name) {
      lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (lower != "host" && lower != "content-length") ++kept;
  }
  // Request line, Host, the kept headers, Content-Length, the empty line.
  size_t lines = 0;
  for (size_t i = 0; i < head->size(); ++i) {
    char c = (*head)[i];
    if (c == '\n')
      Check(i > 0 && (*head)[i - 1] == '\r', "bare LF in a request head");
    if (c == '\r') {
      Check(i + 1 < head->size() && (*head)[i + 1] == '\n',
            "bare CR in a request head");
    }
    lines += c == '\n';
  }
  Check(lines == 2 + kept + 1 + 1, "request head lines");
  Check(wire::HeadEnd(*head) == head->size(), "request head end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t options = data[0];
  const uint32_t seed = static_cast<uint32_t>(data[1]) |
                        static_cast<uint32_t>(data[2]) << 8 |
                        static_cast<uint32_t>(data[3]) << 16 |
                        static_cast<uint32_t>(data[4]) << 24;
  const std::string_view stream(reinterpret_cast<const char*>(data + 5),
                                size - 5);
  if (options & 2) {
    CheckRequestHead(stream);
    return 0;
  }
  const bool head_request = options & 1;
  const Outcome whole = Read(stream, head_request, nullptr);
  CheckHead(stream, whole, head_request);
  // Decoding never makes data: the body is no longer than what carried it.
  Check(whole.body.size() <= stream.size(), "decoding made data");
  Cuts cuts(seed);
  const Outcome cut = Read(stream, head_request, &cuts);
  Check(cut == whole, "the outcome depends on how the bytes were cut");
  return 0;
}
