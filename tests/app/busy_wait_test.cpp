// The LCD busy wait on a busy host: its Sleep(0) between polls keeps the
// host core (the box's other threads have host threads of their own), so a
// wait costs its own CPU and never a trip through the host's scheduler.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "app/panel.h"
#include "host/box.h"
#include "host/panel.h"

namespace {
thread_local unsigned long t_yields = 0;
}

// Takes the place of the C library's sched_yield in this test program
// (std::this_thread::yield calls it) to count the calls of each thread.
extern "C" int sched_yield(void) noexcept {
  ++t_yields;
  return static_cast<int>(syscall(SYS_sched_yield));
}

namespace {

TEST(BusyWaitTest, AWaitThatRunsOutPollsOnTheBoxClockWithoutYieldingTheHostCore) {
  host::BoxConfig cfg;
  cfg.panel.lcdKind = sim::LcdKind::kAlwaysBusy;
  host::BootBox(cfg);
  const uint64_t t0 = host::Clock().NowNs();
  const unsigned long yields0 = t_yields;
  EXPECT_FALSE(LcdInit()) << "its first busy wait runs out";
  EXPECT_EQ(t_yields - yields0, 0u) << "Sleep(0) gave the host core away";
  // 20000 status reads of 1 us, each followed by a Sleep(0) that takes no
  // box time: the wait ends exactly at its 20 ms.
  EXPECT_EQ(host::Panel().registerAccesses, 20000u);
  EXPECT_EQ(host::Clock().NowNs() - t0, 20000000u);
  host::ShutdownBox();
}

}  // namespace
