// The outside checks of a lab run on hand-made records.
#include "tools/lab_chaos/lab_checks.h"

#include <gtest/gtest.h>

#include <cstring>

#include "pacewire/packets.h"

namespace lab_chaos {
namespace {

// Builds a sync-play packet with only its type, sync id and sender set, and copies its raw bytes
// as they would travel on the wire.
std::string SyncBytes(int32_t sync_id, int32_t sender) {
  pacewire::PacketSyncPlay packet;
  packet.header.setType(pacewire::kPacketTypeSyncPlay);
  packet.syncId = sync_id;
  packet.ipLastNumber = sender;
  std::string bytes(sizeof packet, '\0');
  std::memcpy(bytes.data(), &packet, sizeof packet);
  return bytes;
}

TEST(ReadWireSync, TakesSyncPacketsAndNothingElse) {
  const auto sync = ReadWireSync(SyncBytes(12, 7), 5);
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->sync_id, 12);
  EXPECT_EQ(sync->sender, 7);
  // The time is the one passed to ReadWireSync, not one read from the packet.
  EXPECT_EQ(sync->time_us, 5);
  std::string monitoring = SyncBytes(12, 7);
  // Rewriting byte 4 to the monitoring type makes the same bytes a packet ReadWireSync refuses.
  monitoring[4] = static_cast<char>(pacewire::kPacketTypeMonitoring);
  EXPECT_FALSE(ReadWireSync(monitoring, 0));
  // A packet cut to 40 bytes is refused too, which relies on the full packet being longer than
  // that.
  EXPECT_FALSE(ReadWireSync(SyncBytes(12, 7).substr(0, 40), 0));
}

TEST(CheckWireParents, OneSenderOfTheGroupThatThePagesNameHolds) {
  struct Case {
    const char* name;
    std::vector<WireSync> packets;
    std::optional<int32_t> page_parent;
    const char* found;  // in the violation; empty when none
  };
  // Each packet is {time_us, sync id, sender}. The call below passes sync id 5, devices 3 and 4,
  // and the window 10 to 30. Packets of another sync id, or outside the window like those at 1 and
  // 99, are not counted.
  const std::vector<Case> cases = {
      {"one sender", {{10, 5, 3}, {20, 5, 3}, {30, 9, 8}}, 3, ""},
      {"packets outside the window do not count", {{1, 5, 4}, {20, 5, 3}, {99, 5, 4}}, 3, ""},
      {"two senders", {{10, 5, 3}, {20, 5, 4}}, 3, "2 senders"},
      {"no sender", {{10, 9, 3}}, std::nullopt, "no sync packet"},
      {"a stranger", {{10, 5, 200}}, std::nullopt, "not a device of the group"},
      {"the pages disagree", {{10, 5, 4}}, 3, "the pages .3"},
  };
  for (const Case& c : cases) {
    std::vector<chaos::Violation> violations;
    CheckWireParents(c.packets, 5, {3, 4}, c.page_parent, 10, 30, violations);
    if (std::string(c.found).empty()) {
      EXPECT_TRUE(violations.empty()) << c.name << ": " << violations.front().detail;
    } else {
      ASSERT_EQ(violations.size(), 1u) << c.name;
      EXPECT_NE(violations[0].detail.find(c.found), std::string::npos)
          << c.name << ": " << violations[0].detail;
    }
  }
}

TEST(CheckEventsOnce, EachSentEventOnceAndStrangersIgnored) {
  std::vector<chaos::Violation> violations;
  // Expected events come first and seen ones second; "x" and "garbage" were never sent, so they
  // are ignored. The second call has "b" missing and "a" twice, summed up in one violation added
  // to the same vector.
  CheckEventsOnce({"a", "b"}, {"x", "b", "a", "garbage"}, "page", violations);
  EXPECT_TRUE(violations.empty());
  CheckEventsOnce({"a", "b", "c"}, {"a", "a", "c"}, "page", violations);
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_NE(violations[0].detail.find("1 missing, 1 repeated"), std::string::npos)
      << violations[0].detail;
}

TEST(CheckMemoryFlat, GrowthInTheSecondHalfBeyondTheAllowanceFails) {
  std::vector<chaos::Violation> violations;
  // The second half (1150, 1199, 1180) stays below the first half's 1200, so even no allowance
  // passes. 1600 is 600 above the first half's 1000, within 1000. The third call's 3000 is 2000
  // above, past it.
  CheckMemoryFlat("p", {1000, 1200, 1100, 1150, 1199, 1180}, 0, violations);
  CheckMemoryFlat("p", {1000, 1000, 1500, 1600}, 1000, violations);
  EXPECT_TRUE(violations.empty());
  CheckMemoryFlat("p", {1000, 1000, 1500, 3000}, 1000, violations);
  EXPECT_EQ(violations.size(), 1u);
}

TEST(MachineStallExplains, OnlyTimingViolationsNoLargerThanAStallLongerThanTheAllowance) {
  const std::vector<chaos::Violation> timing = {{"sync-spread", ""}, {"page-freshness", ""}};
  const std::vector<chaos::Violation> mixed = {{"page-jump", ""}, {"events-once", ""}};
  struct Case {
    const char* name;
    std::vector<chaos::Violation> violations;
    int64_t stall_us, excess_us;
    bool explains;
  };
  // With an allowance of 25 000 us, a stall explains only when every violation is a timing kind,
  // the stall exceeds the allowance, and the excess is no more than the stall. An excess of 40 000
  // against 60 000 passes, 200 000 does not, and an empty list explains nothing.
  for (const Case& c : std::vector<Case>{
           {"a stall longer than the allowance and the excess", timing, 60000, 40000, true},
           {"a figure further past its limit than the stall", timing, 60000, 200000, false},
           {"a stall within the allowance", timing, 20000, 1000, false},
           {"a violation that is not of timing", mixed, 60000, 1000, false},
           {"no violation at all", {}, 60000, 0, false},
       }) {
    EXPECT_EQ(MachineStallExplains(c.violations, c.stall_us, c.excess_us, 25000), c.explains)
        << c.name;
  }
}

TEST(SanitizerReport, FindsTheFirstReportLineOfEachSanitizer) {
  // Each case returns the whole first line of the sanitizer's report without its newline; text
  // with no such line gives no report.
  for (const auto& [stderr_text, line] : std::vector<std::pair<std::string, std::string>>{
           {"x\n==1==ERROR: AddressSanitizer: heap-use-after-free on 0x1\nmore",
            "==1==ERROR: AddressSanitizer: heap-use-after-free on 0x1"},
           {"a.cc:3:7: runtime error: signed integer overflow\n",
            "a.cc:3:7: runtime error: signed integer overflow"},
           {"WARNING: ThreadSanitizer: data race (pid=3)\n",
            "WARNING: ThreadSanitizer: data race (pid=3)"},
       }) {
    EXPECT_EQ(SanitizerReport(stderr_text), line);
  }
  EXPECT_FALSE(SanitizerReport("[LOG]: all is well\n"));
}

}  // namespace
}  // namespace lab_chaos
