/*
 * Checks that a signals::Subscription turns signals into stop requests on its stop_source. A
 * direct delivery reaches each live subscription, SIGINT and SIGTERM arrive asynchronously, and
 * SIGPIPE neither ends the process nor stops anything. On Windows the tests drive the console
 * handler directly: a terminate holds until the last subscription is released, though never past
 * its grace, and service mode swallows logoff.
 */
#include "platform/signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "support/wait.h"

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#else
#include "platform/signals_win32.h"
#endif

namespace quorin::signals {
namespace {

using namespace std::chrono_literals;

// Waits for a stop that is delivered on another thread.
bool stoppedSoon(const std::stop_source& src) {
  return test::WaitFor([&] { return src.stop_requested(); });
}

TEST(SignalsTest, DeliveryStopsEveryLiveSubscription) {
  std::stop_source a, b, gone;
  {
    // Destroyed before the delivery, so its source has left the subscriber set and must stay
    // unstopped.
    Subscription released(gone);
  }
  Subscription sa(a);
  Subscription sb(b);
  internal::Deliver(Signal::kInterrupt);
  EXPECT_TRUE(a.stop_requested());
  EXPECT_TRUE(b.stop_requested());
  EXPECT_FALSE(gone.stop_requested());
}

#ifndef _WIN32
TEST(SignalsTest, SigintAndSigtermBecomeStops) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::stop_source src;
    Subscription sub(src);
    // Sent to our own pid; the stop may land on another thread, hence the polling wait below.
    ASSERT_EQ(kill(getpid(), sig), 0);
    EXPECT_TRUE(stoppedSoon(src));
  }
}

TEST(SignalsTest, SigpipeDoesNotEndTheProcess) {
  std::stop_source src;
  Subscription sub(src);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With the read end closed the write raises SIGPIPE, and the process survives to check errno
  // only because that signal no longer has its default action.
  close(fds[0]);
  char c = 'x';
  EXPECT_EQ(write(fds[1], &c, 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
  EXPECT_FALSE(src.stop_requested());
}
#else
TEST(SignalsTest, TerminateWaitsUntilShutdownHasReleased) {
  std::stop_source src;
  auto sub = std::make_unique<Subscription>(src);
  std::atomic<bool> handler_done{false};
  std::thread handler([&] {
    internal::Deliver(Signal::kTerminate, 1500ms);
    handler_done = true;
  });
  ASSERT_TRUE(stoppedSoon(src));
  // Shutdown takes a while; the handler must still be holding on.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(handler_done);
  sub.reset();
  handler.join();  // main would have returned by the end of the grace
  EXPECT_TRUE(handler_done);
}

TEST(SignalsTest, TerminateWaitIsBounded) {
  std::stop_source src;
  Subscription sub(src);
  // Nothing releases the subscription, so the wait on the released event times out after 200 ms
  // and, the budget spent, no extra sleep follows.
  internal::Deliver(Signal::kTerminate, 200ms);
  EXPECT_TRUE(src.stop_requested());
}

TEST(SignalsTest, AServiceIgnoresLogoffButNotAnInterrupt) {
  std::stop_source src;
  Subscription sub(src);
  SetServiceMode(true);
  // Taken, so that the default handler never ends the service for it.
  EXPECT_TRUE(internal::OnConsoleEvent(CTRL_LOGOFF_EVENT));
  EXPECT_FALSE(src.stop_requested());
  EXPECT_TRUE(internal::OnConsoleEvent(CTRL_C_EVENT));
  EXPECT_TRUE(src.stop_requested());
  SetServiceMode(false);
}
#endif

}  // namespace
}  // namespace quorin::signals
