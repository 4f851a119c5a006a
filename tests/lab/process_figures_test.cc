// What the harnesses read about a running process, read about this test's own
// process and a process that has ended.
#include "lab/process_figures.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace lab {
namespace {

TEST(ProcessFiguresTest, SumsTheSleepsOfEveryThreadAliveNow) {
  const ContextSwitches before = ContextSwitchesOf(getpid());
  const int threads_before = ThreadCount(getpid());
  constexpr int kSleeps = 5;
  std::promise<void> slept, release;
  std::thread sleeper([&] {
    for (int i = 0; i < kSleeps; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    slept.set_value();
    release.get_future().wait();
  });
  slept.get_future().wait();  // the main thread sleeps here too
  const ContextSwitches during = ContextSwitchesOf(getpid());
  const int threads_during = ThreadCount(getpid());
  release.set_value();
  sleeper.join();
  // At least: a sanitizer's runtime may start a thread of its own with the first one.
  EXPECT_GE(threads_during, threads_before + 1);
  EXPECT_GE(during.waits - before.waits, static_cast<uint64_t>(kSleeps));
  EXPECT_GT(ResidentKb(getpid()), 0);
  EXPECT_TRUE(ProcessCpuNanos(getpid()).has_value());
}

TEST(ProcessFiguresTest, AnEndedProcessHasNoFigures) {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const ContextSwitches switches = ContextSwitchesOf(child);
  EXPECT_EQ(switches.waits, 0u);
  EXPECT_EQ(switches.preempted, 0u);
  EXPECT_EQ(ThreadCount(child), 0);
  EXPECT_EQ(ResidentKb(child), 0);
  EXPECT_FALSE(ProcessCpuNanos(child).has_value());
}

}  // namespace
}  // namespace lab
