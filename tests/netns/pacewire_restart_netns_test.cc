// A group of pacewire-host devices, each in a namespace of its own on one
// bridge, with the harness as every page: a device loses its power and comes
// back (the parent, then a child), and no other page sees its position move by
// more than a page would notice, dated by the time the module says each
// position held.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "lab/page_figures.h"

namespace lab {
namespace {

using std::chrono::milliseconds;

// A group settles about 6.5 s after it starts, a child takes over about 3.1 s
// after its parent fell silent, and a restarted device listens for 3.1 s
// before it hears its group; the rest is margin for a busy machine.
constexpr milliseconds kSettleTimeout{20000};
constexpr milliseconds kOffTime{500};
constexpr milliseconds kWatchAfterRejoin{1500};
// More than any page would let pass as smooth play.
constexpr int64_t kLargestPageMoveUs = 50000;

class PacewireRestarts : public testing::Test {
 protected:
  void SetUp() override {
    LabProblem problem;
    group_ = PacewireGroup::Create(
        {.pacewire_host = PACEWIRE_HOST_PATH, .host_numbers = {11, 12, 13, 14}, .tag = "rs"},
        &problem);
    if (!group_ && problem.kind == LabProblem::kCannotMakeNamespaces) {
      GTEST_SKIP() << "network namespaces are not available here: " << problem.reason;
    }
    ASSERT_TRUE(group_) << "could not build the namespace lab: " << problem.reason;
    std::string error;
    for (size_t k = 0; k < group_->size(); ++k) ASSERT_TRUE(group_->Start(k, &error)) << error;
    ASSERT_TRUE(group_->WaitForOneParent(kSettleTimeout)) << Transcripts();
  }

  // Kills `device`, starts it again, and waits until the group has one parent
  // and the device has told its page positions for a while.
  void Restart(size_t device) {
    killed_at_ = PacewireGroup::WallMicrosNow();
    group_->Kill(device);
    ASSERT_TRUE(group_->WaitForOneParent(kSettleTimeout)) << Transcripts();
    std::this_thread::sleep_for(kOffTime);
    std::string error;
    ASSERT_TRUE(group_->Start(device, &error)) << error;
    ASSERT_TRUE(group_->WaitForOneParent(kSettleTimeout)) << Transcripts();
    std::this_thread::sleep_for(kWatchAfterRejoin);
  }

  std::string Transcripts() const {
    std::string text;
    for (size_t k = 0; k < group_->size(); ++k) {
      text +=
          "device " + std::to_string(group_->host_number(k)) + ":\n" + group_->Transcript(k) + "\n";
    }
    return text;
  }

  std::unique_ptr<PacewireGroup> group_;
  int64_t killed_at_ = 0;
};

TEST_F(PacewireRestarts, NoOtherPageJumpsWhenTheParentOrAChildComesBack) {
  const auto parent_of = [&] {
    const std::vector<size_t> parents = group_->Parents();
    return parents.size() == 1 ? parents.front() : group_->size();
  };
  // Whichever device a fresh group settled on, then one of the others.
  const size_t first_parent = parent_of();
  ASSERT_LT(first_parent, group_->size());
  const size_t a_child = (first_parent + 1) % group_->size();

  for (const size_t restarted : {first_parent, a_child}) {
    SCOPED_TRACE("restarted device " + std::to_string(group_->host_number(restarted)));
    const size_t parent_before = parent_of();
    Restart(restarted);
    if (HasFatalFailure()) return;

    const size_t parent_after = parent_of();
    EXPECT_NE(parent_after, restarted) << "a device coming back joins its group as a child";
    if (restarted != parent_before) {
      EXPECT_EQ(parent_after, parent_before) << "a child's restart leaves the parent as it was";
    }
    const PageJump jump =
        LargestPageJump(group_->Runs(), Dating::kModuleClock, killed_at_,
                        PacewireGroup::WallMicrosNow(), group_->options().schedule_ms, restarted);
    EXPECT_GT(jump.moves, 0u);
    EXPECT_LE(std::llabs(jump.moved_us), kLargestPageMoveUs)
        << "device " << jump.host_number << "'s page moved by " << jump.moved_us << " us";
  }
}

}  // namespace
}  // namespace lab
