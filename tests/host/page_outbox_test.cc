// The bounded queue between a module's threads and a WebSocket page.
#include "host/page_outbox.h"

#include <gtest/gtest.h>

#include <string>

namespace host {
namespace {

using Result = PageOutbox::PushResult;

TEST(PageOutbox, TakesFramesUpToItsLimitInBytesThenOverflowsAndTakesNothingMore) {
  int wakes = 0;
  PageOutbox outbox(10, [&] { ++wakes; });
  EXPECT_EQ(outbox.Push("12345"), Result::kQueued);
  EXPECT_EQ(outbox.Push("67890"), Result::kQueued);  // exactly the limit
  EXPECT_EQ(wakes, 1) << "woken when the first frame arrives, not for every frame";
  EXPECT_FALSE(outbox.overflowed());

  // With 10 bytes queued, one more byte passes the limit, so the frame is refused.
  EXPECT_EQ(outbox.Push("x"), Result::kOverflowed);
  EXPECT_EQ(wakes, 2) << "an overflow wakes the door, which drops the page";
  EXPECT_TRUE(outbox.overflowed());
  // After an overflow, every push is refused as closed.
  EXPECT_EQ(outbox.Push("y"), Result::kClosed);

  const PageOutbox::Dropped dropped = outbox.Close();
  // Only the queued frames count as dropped, not the refused "x".
  EXPECT_EQ(dropped.frames, 2u);
  EXPECT_EQ(dropped.bytes, 10u);
}

TEST(PageOutbox, HandsFramesOutInOrderAndMakesRoomAsTheyGo) {
  int wakes = 0;
  PageOutbox outbox(4, [&] { ++wakes; });
  ASSERT_EQ(outbox.Push("ab"), Result::kQueued);
  ASSERT_EQ(outbox.Push("cd"), Result::kQueued);
  EXPECT_EQ(outbox.Pop(), "ab");
  // With "cd" left, 2 + 2 = 4 bytes is exactly the limit.
  EXPECT_EQ(outbox.Push("ef"), Result::kQueued) << "the popped frame's bytes are free again";
  EXPECT_EQ(outbox.Pop(), "cd");
  EXPECT_EQ(outbox.Pop(), "ef");
  EXPECT_EQ(outbox.Pop(), std::nullopt);
  // The wake comes on the move from empty to not empty: once at the first push, and once here.
  EXPECT_EQ(outbox.Push("gh"), Result::kQueued);
  EXPECT_EQ(wakes, 2) << "empty again, so the next frame wakes the door again";
}

TEST(PageOutbox, RefusesEverythingOnceThePageHasLeft) {
  PageOutbox outbox(100, [] {});
  ASSERT_EQ(outbox.Push("queued"), Result::kQueued);
  EXPECT_EQ(outbox.Close().frames, 1u);
  EXPECT_EQ(outbox.Push("late"), Result::kClosed);
  EXPECT_EQ(outbox.Pop(), std::nullopt);
  // Closing by itself is not an overflow.
  EXPECT_FALSE(outbox.overflowed());
}

}  // namespace
}  // namespace host
