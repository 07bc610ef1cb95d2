/*
 * Drives Session against a fake service manager that records each status report and event-log
 * record, then checks the exact sequence the manager saw. The first three tests pass a tick of
 * zero and call Tick by hand, so every report is deterministic. The last runs a real 1 ms ticker
 * and checks the order and numbering of the reports instead of their count.
 */
#include "platform/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "support/service_manager.h"

namespace quorin::service {
namespace {

using namespace std::chrono_literals;

using FakeManager = test::FakeServiceManager;

Status startPending(uint32_t cp) { return test::StartPending(cp); }
Status running() { return test::Running(); }
Status stopPending(uint32_t cp) { return test::StopPending(cp); }
Status stopped(uint32_t code) { return test::Stopped(code); }

TEST(ServiceSessionTest, StopRequestsEndInStoppedWithExitCodeZero) {
  // All three requests take the same path, so each runs the whole sequence on a fresh manager and
  // session.
  for (Control request :
       {Control::kStop, Control::kPreshutdown, Control::kShutdown}) {
    SCOPED_TRACE(static_cast<int>(request));
    FakeManager scm;
    std::stop_source shutdown;
    // How many reports the manager had when the stop reached the loop: the
    // STOP_PENDING report comes first.
    size_t reports_at_stop = 0;
    // Fires inside Handle's request_stop, counting the reports made so far.
    std::stop_callback seen(shutdown.get_token(),
                            [&] { reports_at_stop = scm.count(); });
    Session session(scm, shutdown, /*tick=*/0ms);
    session.Tick();     // start-up takes a while
    session.Running();  // the loop has started
    session.Running();
    session.Tick();  // nothing is pending
    // Interrogate repeats RUNNING, which is why running() appears twice in the expected list.
    EXPECT_TRUE(session.Handle(Control::kInterrogate));
    EXPECT_FALSE(session.Handle(Control::kOther));
    EXPECT_FALSE(shutdown.stop_requested());

    EXPECT_TRUE(session.Handle(request));
    EXPECT_TRUE(shutdown.stop_requested());
    // Five: START_PENDING 1 and 2, RUNNING twice, then STOP_PENDING 1. The second Running and the
    // Tick while running added nothing.
    EXPECT_EQ(reports_at_stop, 5u);
    EXPECT_TRUE(session.Handle(Control::kStop));  // already stopping
    session.Tick();                               // frpc takes a while to stop
    session.Tick();
    session.Stopped({});
    // The last report: nothing after it changes anything.
    session.Tick();
    session.Running();
    // Still true, but once STOPPED nothing is reported.
    EXPECT_TRUE(session.Handle(Control::kInterrogate));
    session.Stopped({3, "late"});

    EXPECT_EQ(scm.statuses(),
              (std::vector<Status>{startPending(1), startPending(2), running(),
                                   running(), stopPending(1), stopPending(2),
                                   stopPending(3), stopped(0)}));
    for (const auto& e : scm.events()) EXPECT_FALSE(e.is_error);
  }
}

TEST(ServiceSessionTest, StartupFailureGoesToTheEventLogThenStopped) {
  FakeManager scm;
  std::stop_source shutdown;
  Session session(scm, shutdown, /*tick=*/0ms);
  session.Tick();
  session.Stopped({4, "credential not found (run enroll first)"});
  // Stopped never touches the stop source; only a stop request does.
  EXPECT_FALSE(shutdown.stop_requested());
  FakeManager::Event error{
      true, {}, 4, "credential not found (run enroll first)"};
  // The error record comes before STOPPED and carries the same code 4 that becomes the exit code.
  EXPECT_EQ(scm.events(),
            (std::vector<FakeManager::Event>{{false, startPending(1)},
                                             {false, startPending(2)},
                                             error,
                                             {false, stopped(4)}}));
}

TEST(ServiceSessionTest, StopFromElsewhereBeforeRunningEndsInStopped) {
  // A console event stopped the loop during start-up; the work returns
  // without a failure.
  FakeManager scm;
  Session session(scm, std::stop_source(), /*tick=*/0ms);
  session.Stopped({});
  EXPECT_EQ(scm.statuses(), (std::vector<Status>{startPending(1), stopped(0)}));
}

TEST(ServiceSessionTest,
     TickerRaisesCheckpointsOnlyWhilePendingAndNeverAfterStopped) {
  FakeManager scm;
  Session session(scm, std::stop_source(), /*tick=*/1ms);
  // Checkpoint 3 needs two raises after the construction report, and only the ticker makes them
  // here.
  EXPECT_TRUE(scm.WaitForStatus([](const Status& s) {
    return s.CurrentState == State::kStartPending && s.Checkpoint >= 3;
  }));
  session.Running();
  EXPECT_TRUE(session.Handle(Control::kStop));
  EXPECT_TRUE(scm.WaitForStatus([](const Status& s) {
    return s.CurrentState == State::kStopPending && s.Checkpoint >= 3;
  }));
  session.Stopped({});
  std::vector<Status> seen = scm.statuses();
  ASSERT_FALSE(seen.empty());
  // Stopped joins the ticker before reporting, so no checkpoint can follow STOPPED.
  EXPECT_EQ(seen.back(), stopped(0));
  // Each pending state counts up from 1 without gaps; RUNNING comes once.
  uint32_t next = 1;
  State state = State::kStartPending;
  // Skips the final STOPPED. Each earlier pending report must number 1, 2, 3 with no gap, since
  // the ticker raises only a checkpoint it found unchanged. A RUNNING switches the expected state
  // and restarts the count.
  for (size_t i = 0; i + 1 < seen.size(); ++i) {
    const Status& s = seen[i];
    if (s.CurrentState == State::kRunning) {
      EXPECT_EQ(s, running());
      state = State::kStopPending;
      next = 1;
      continue;
    }
    EXPECT_EQ(s.CurrentState, state) << i;
    EXPECT_EQ(s.Checkpoint, next++) << i;
  }
}

}  // namespace
}  // namespace quorin::service
