/*
 * Checks the HTTP/1.1 framing helpers on plain strings, with no socket: the request head, where an
 * answer head ends, how a parsed head frames its body and whether the connection may be reused,
 * chunked decoding and base64. Most tests run a table of rows through one call and print the input
 * or error text, so a failing row is easy to find. Error texts are matched by prefix, except where
 * the exact cut of a quoted excerpt is the point.
 */
#include "net/http_wire.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace quorin::net::wire {
namespace {

// Joins texts by appending. GCC 12 at -O3 warns falsely (-Wrestrict) on
// "text" + a std::string temporary, which inserts at the front.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s.append(p);
  return s;
}

// The caller's Host and Content-Length give way to the host argument and the body size (2 for
// "{}"). An empty value still yields "X-Empty: \r\n", and the extra line goes after
// Content-Length, just before the blank line.
TEST(RequestHeadTest, CallersHeadersHostAndLength) {
  auto head = RequestHead("POST", "/a?b", "h:8080",
                          {{"Content-Type", "application/json"},
                           {"Host", "evil"},
                           {"Content-Length", "999"},
                           {"X-Empty", ""}},
                          std::string("{}"), "Proxy-Authorization: Basic x\r\n");
  ASSERT_TRUE(head.has_value()) << head.error().text();
  EXPECT_EQ(*head,
            "POST /a?b HTTP/1.1\r\nHost: h:8080\r\n"
            "Content-Type: application/json\r\nX-Empty: \r\n"
            "Content-Length: 2\r\nProxy-Authorization: Basic x\r\n\r\n");

  // Without a body, GET gets no Content-Length, but POST announces Content-Length: 0.
  auto get = RequestHead("GET", "/", "h", {}, std::nullopt);
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(*get, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  auto post = RequestHead("POST", "/", "h", {}, std::nullopt);
  ASSERT_TRUE(post.has_value());
  EXPECT_EQ(*post, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
}

// Refused in turn: CR, LF or NUL in a value, a name with a blank or no characters, a method
// holding a whole request line, and a 5000-byte name whose excerpt is cut to 200 bytes plus
// "\"...".
TEST(RequestHeadTest, RefusesWhatWouldBreakTheFraming) {
  struct Case {
    std::string method, name, value, error;
  } cases[] = {
      {"GET", "X", "a\r\nInjected: 1", "invalid header field value for \"X\""},
      {"GET", "X", std::string("a\0b", 3), "invalid header field value for \"X\""},
      {"GET", "Bad Name", "v", "invalid header field name \"Bad Name\""},
      {"GET", "", "v", "invalid header field name \"\""},
      {"GET /x HTTP/1.1\r\n", "X", "v", "invalid method"},
      {"GET", cat({std::string(5000, 'N'), " "}), "v",
       cat({"invalid header field name \"", std::string(200, 'N'), "\"..."})},
  };
  for (const Case& c : cases) {
    auto head = RequestHead(c.method, "/", "h", {{c.name, c.value}}, {});
    ASSERT_FALSE(head.has_value()) << c.name;
    EXPECT_TRUE(head.error().text().starts_with(c.error)) << head.error().text();
  }
}

// Offsets fall just past the empty line. With CRLF ends, 17 bytes of status line, 6 of "A: b\r\n"
// and 2 of CRLF give 25. With bare LF ends, 16 + 5 + 1 give 22.
TEST(HeadEndTest, FindsTheEmptyLine) {
  EXPECT_EQ(HeadEnd("HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody"), 25u);
  EXPECT_EQ(HeadEnd("HTTP/1.1 200 OK\nA: b\n\nbody"), 22u);
  EXPECT_EQ(HeadEnd("HTTP/1.1 200 OK\r\nA: b\r\n"), 0u);
  // A head that stops after the CR of its final CRLF is still incomplete.
  EXPECT_EQ(HeadEnd("HTTP/1.1 200 OK\r\n\r"), 0u);
  EXPECT_EQ(HeadEnd(""), 0u);
}

// The rows cover names matched in any case with values trimmed, and only the last coding deciding
// chunked. A coding beats Content-Length but bars reuse. HTTP/1.0 is reused only with keep-alive
// and never with a coding. 1xx, 204, 304 and HEAD answers have no body, and bare LF ends and an
// empty value are accepted.
TEST(ParseResponseHeadTest, FramingAndReuse) {
  struct Case {
    const char* head;
    bool head_request;
    int status;
    Framing body;
    uint64_t length;
    bool keep_alive;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", false, 200,
       Framing::kLength, 12, true},
      {"HTTP/1.1 200\r\ncontent-length:  0 \r\n\r\n", false, 200,
       Framing::kNone, 0, true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n", false,
       200, Framing::kChunked, 0, true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", false, 200,
       Framing::kUntilClose, 0, false},
      // Both: the coding wins, and the connection is not trusted again.
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       false, 200, Framing::kChunked, 0, false},
      {"HTTP/1.1 200 OK\r\n\r\n", false, 200, Framing::kUntilClose, 0, false},
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\nContent-Length: "
       "1\r\n\r\n",
       false, 200, Framing::kLength, 1, false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n", false, 200,
       Framing::kLength, 1, false},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: "
       "1\r\n\r\n",
       false, 200, Framing::kLength, 1, true},
      // HTTP/1.0 has no transfer codings: the chunked body is read, and the
      // connection closed after it.
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       false, 200, Framing::kChunked, 0, false},
      {"HTTP/1.0 204 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       false, 204, Framing::kNone, 0, false},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n", false, 204,
       Framing::kNone, 0, true},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", false, 304, Framing::kNone, 0,
       true},
      {"HTTP/1.1 100 Continue\r\n\r\n", false, 100, Framing::kNone, 0, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", true, 200,
       Framing::kNone, 0, true},
      {"HTTP/1.1 500 X\nContent-Length: 3\nX-Empty:\n\n", false, 500,
       Framing::kLength, 3, true},
  };
  for (const Case& c : cases) {
    auto h = ParseResponseHead(c.head, c.head_request);
    ASSERT_TRUE(h.has_value()) << c.head << h.error().text();
    EXPECT_EQ(h->Status, c.status) << c.head;
    EXPECT_EQ(h->Body, c.body) << c.head;
    if (c.body == Framing::kLength) {
      EXPECT_EQ(h->Length, c.length) << c.head;
    }
    EXPECT_EQ(h->KeepAlive, c.keep_alive) << c.head;
  }
}

// At the status line, the rows refuse any version other than exactly HTTP/1.0 or HTTP/1.1, a
// fourth status digit (no blank at offset 12), and a code that is not decimal or is under 100. In
// field lines, they refuse a bad or conflicting Content-Length, a blank before the colon, folding,
// a missing colon or name, and a bare CR inside a line, where a peer splitting on CR would see a
// second Content-Length.
TEST(ParseResponseHeadTest, RefusesBrokenHeads) {
  struct Case {
    const char* head;
    const char* error;
  } cases[] = {
      {"HTTP/2 200\r\n\r\n", "malformed HTTP response \"HTTP/2 200\""},
      {"SSH-2.0-OpenSSH\r\n\r\n", "malformed HTTP response"},
      {"HTTP/1.1 2000 OK\r\n\r\n", "malformed HTTP response"},
      {"HTTP/1.1 abc OK\r\n\r\n", "malformed HTTP status code \"abc\""},
      {"HTTP/1.1 099 OK\r\n\r\n", "malformed HTTP status code \"099\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       "bad Content-Length \"-1\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
       "bad Content-Length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "conflicting Content-Length headers"},
      // Only HTTP/1.0 and HTTP/1.1.
      {"HTTP/1.2 200 OK\r\n\r\n", "malformed HTTP response \"HTTP/1.2 200 OK\""},
      {"HTTP/1.x 200 OK\r\n\r\n", "malformed HTTP response"},
      {"HTTP/2.0 200 OK\r\n\r\n", "malformed HTTP response"},
      {"http/1.1 200 OK\r\n\r\n", "malformed HTTP response"},
      // Field lines that a proxy on the path might read another way.
      {"HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\n",
       "malformed HTTP header \"Content-Length : 5\""},
      {"HTTP/1.1 200 OK\r\nContent-Length\t: 5\r\n\r\n",
       "malformed HTTP header"},
      {"HTTP/1.1 200 OK\r\nX: a\r\n b\r\n\r\n",
       "malformed HTTP header: obsolete line folding \" b\""},
      {"HTTP/1.1 200 OK\nContent-Length: 3\n\tX: folded\n\n",
       "malformed HTTP header: obsolete line folding"},
      {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n",
       "malformed HTTP header \"no colon here\""},
      {"HTTP/1.1 200 OK\r\n: empty name\r\n\r\n", "malformed HTTP header"},
      {"HTTP/1.1 200 OK\r\nX: a\rContent-Length: 1\r\n\r\n",
       "malformed HTTP header"},
  };
  for (const Case& c : cases) {
    auto h = ParseResponseHead(c.head, false);
    ASSERT_FALSE(h.has_value()) << c.head;
    EXPECT_TRUE(h.error().text().starts_with(c.error)) << h.error().text();
  }
  // Sizeof minus 1 drops only the terminator and keeps the embedded NUL, which a const char* head
  // would cut off.
  static constexpr char kNul[] = "HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n";
  auto nul = ParseResponseHead(std::string(kNul, sizeof kNul - 1), false);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().text(), "malformed HTTP header \"X: a\\x00b\"");
}

// A hostile server's head lands in every failed poll's log record: what an
// error quotes of it is cut to 200 bytes.
TEST(ParseResponseHeadTest, QuotesAtMost200Bytes) {
  // 70 KiB is over kMaxHeadSize, yet each excerpt holds exactly 200 bytes. In the first row, the
  // 11 bytes of "HTTP/1.1 20" count toward them, leaving 189 A's.
  const std::string big(70 * 1024, 'A');
  const std::string a200(200, 'A');
  struct Case {
    std::string head, error;
  } cases[] = {
      {cat({"HTTP/1.1 20", big, "\r\n\r\n"}),
       cat({"malformed HTTP response \"HTTP/1.1 20", a200.substr(11),
            "\"..."})},
      {cat({big, "\r\n\r\n"}),
       cat({"malformed HTTP response \"", a200, "\"..."})},
      {cat({"HTTP/1.1 200 OK\r\nContent-Length: ", big, "\r\n\r\n"}),
       cat({"bad Content-Length \"", a200, "\"..."})},
      {cat({"HTTP/1.1 200 OK\r\n", big, "\r\n\r\n"}),
       cat({"malformed HTTP header \"", a200, "\"..."})},
      {cat({"HTTP/1.1 200 OK\r\n ", big, "\r\n\r\n"}),
       cat({"malformed HTTP header: obsolete line folding \" ",
            a200.substr(1), "\"..."})},
  };
  for (const Case& c : cases) {
    auto h = ParseResponseHead(c.head, false);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().text(), c.error);
  }
  std::string out;
  // 3000 bytes stay under the decoder's 4096-byte line limit, so the bad-size error fires and is
  // cut the same way.
  auto bad = ChunkedDecoder().Feed(cat({std::string(3000, 'z'), "\r\n"}), &out);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(),
            cat({"chunked encoding: bad chunk size \"", std::string(200, 'z'),
                 "\"..."}));
}

// "E" is hex 14, the length of " in\r\n\r\nchunks.". Data is taken by count, so its CRLFs are body
// bytes; the extension and the trailer field are skipped.
TEST(ChunkedDecoderTest, DecodesWhateverTheSplit) {
  const std::string coded =
      "4;ext=1\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n"
      "0\r\nTrailer: x\r\n\r\n";
  // Every split point: the decoder must carry partial lines and data across
  // reads.
  for (size_t cut = 0; cut <= coded.size(); ++cut) {
    ChunkedDecoder d;
    std::string out;
    auto a = d.Feed(std::string_view(coded).substr(0, cut), &out);
    ASSERT_TRUE(a.has_value()) << cut;
    auto b = d.Feed(std::string_view(coded).substr(cut), &out);
    ASSERT_TRUE(b.has_value()) << cut;
    EXPECT_TRUE(d.Done()) << cut;
    EXPECT_EQ(out, "Wikipedia in\r\n\r\nchunks.") << cut;
  }
  // Bytes after the end are left for the caller, bare LF line ends are fine.
  ChunkedDecoder d;
  std::string out;
  // "3\n" (2), "abc" (3), "\n" (1), "0\n" (2) and the empty trailer line (1) make 9; "HTTP/1.1" is
  // left unconsumed.
  auto used = d.Feed("3\nabc\n0\n\nHTTP/1.1", &out);
  ASSERT_TRUE(used.has_value());
  EXPECT_EQ(*used, 9u);
  EXPECT_TRUE(d.Done());
  EXPECT_EQ(out, "abc");
}

TEST(ChunkedDecoderTest, RefusesBrokenCoding) {
  // Refused in turn: a non-hex size, an empty size line, "X" where the line end after data
  // belongs, and a 17-digit size over the 15-digit limit.
  for (const char* coded :
       {"zz\r\n", "\r\n", "3\r\nabcX\r\n", "1234567890abcdef0\r\n"}) {
    ChunkedDecoder d;
    std::string out;
    EXPECT_FALSE(d.Feed(coded, &out).has_value()) << coded;
  }
  ChunkedDecoder d;
  std::string out;
  // With no LF at all, the collected line passes 4096 bytes and fails on length alone.
  EXPECT_FALSE(d.Feed(std::string(5000, '1'), &out).has_value());
}

// One trailing byte gives two characters and "==", two give three and "=". The last row has bytes
// above 0x7F, which must encode as unsigned values.
TEST(Base64Test, Padding) {
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("f"), "Zg==");
  EXPECT_EQ(Base64("fo"), "Zm8=");
  EXPECT_EQ(Base64("foo"), "Zm9v");
  EXPECT_EQ(Base64("user:p\xc3\xa4ss"), "dXNlcjpww6Rzcw==");
}

}  // namespace
}  // namespace quorin::net::wire
