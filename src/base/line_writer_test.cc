/*
 * Checks LineWriter against a recorder that keeps each write separately. Each case feeds its
 * pieces through a writer bounded at 10 bytes. The writer then leaves scope so the destructor
 * flushes any tail, and the recorded writes are compared in order.
 */
#include "base/line_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quorin {
namespace {

// What reaches the stream, one entry per write.
class Recorder : public Writer {
 public:
  Status Write(std::string_view data) override {
    writes.emplace_back(data);
    return {};
  }
  std::vector<std::string> writes;
};

TEST(LineWriterTest, WholeLinesOnly) {
  struct Case {
    const char* label;
    std::vector<std::string> in;
    std::vector<std::string> out;  // ending with what the end adds
  };
  const Case cases[] = {
      {"lines whole", {"a\nb\n"}, {"a\nb\n"}},
      {"a line in pieces", {"ab", "c", "d\ne"}, {"abcd\n", "e\n"}},
      {"frpc's colour reset goes at once",
       {"\x1b[1;34mline\n\x1b[0m", "\x1b[1;34mnext\n\x1b[0m"},
       {"\x1b[1;34mline\n", "\x1b[0m", "\x1b[1;34mnext\n", "\x1b[0m"}},
      {"a reset before text waits with it",
       {"\x1b[0mhal", "f\n"},
       {"\x1b[0mhalf\n"}},
      {"too long to wait for", {"0123456789", "ab"}, {"0123456789ab\n"}},
      {"left at the end", {"tail"}, {"tail\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto rec = std::make_shared<Recorder>();
    {
      // With a bound of 10, the "too long" case traces as follows: ten bytes wait because 10 is
      // not above 10, then twelve exceed it and go out with an added line feed.
      LineWriter w(rec, /*max_pending=*/10);
      for (const std::string& piece : c.in) ASSERT_TRUE(w.Write(piece));
    }
    EXPECT_EQ(rec->writes, c.out);
  }
}

}  // namespace
}  // namespace quorin
