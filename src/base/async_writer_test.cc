#include "base/async_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace quorin {
namespace {

using namespace std::chrono_literals;

// A stream that takes nothing until the test opens it, like a pipe whose
// reader has stopped.
class GatedWriter : public Writer {
 public:
  Status Write(std::string_view data) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
    if (fail_) return Fail("write /dev/stdout: broken pipe");
    text_.append(data);
    return {};
  }
  void Open(bool fail = false) {
    std::lock_guard lock(mu_);
    open_ = true;
    fail_ = fail;
    cv_.notify_all();
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool fail_ = false;
  std::string text_;
};

TEST(AsyncWriterTest, NeverWaitsForTheStreamAndKeepsTheOrder) {
  // Outlives the writer: the writer's thread is idle once flushed.
  auto stream = std::make_unique<GatedWriter>();
  int drops = 0;
  AsyncWriter w(stream.get(), 10, [&] { ++drops; });
  ASSERT_TRUE(w.Write("abc"));
  ASSERT_TRUE(w.Write("defg"));  // queued while the stream is blocked
  ASSERT_TRUE(w.Write("hij"));
  ASSERT_TRUE(w.Write("klmnopq"));  // no room: dropped, said once
  ASSERT_TRUE(w.Write("rstuvwxyz"));
  EXPECT_EQ(drops, 1);
  EXPECT_EQ(w.Dropped(), 16u);
  // A stream that takes nothing is given up.
  EXPECT_FALSE(w.Flush(50ms, 10s));

  stream->Open();
  EXPECT_TRUE(w.Flush(5s, 10s));
  EXPECT_EQ(stream->text(), "abcdefghij");
  ASSERT_TRUE(w.Write("z"));
  EXPECT_TRUE(w.Flush(5s, 10s));
  EXPECT_EQ(stream->text(), "abcdefghijz");
}

TEST(AsyncWriterTest, AFailedWriteStopsTheCaller) {
  auto stream = std::make_unique<GatedWriter>();
  AsyncWriter w(stream.get());
  ASSERT_TRUE(w.Write("a"));
  stream->Open(/*fail=*/true);
  EXPECT_FALSE(w.Flush(5s, 10s));
  Status st = w.Write("b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write /dev/stdout: broken pipe");
}

}  // namespace
}  // namespace quorin
