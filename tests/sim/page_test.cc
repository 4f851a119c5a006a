// Pages: values posted through any embedding of the LAN reach the page of the
// device whose code is running; page messages reach the instance on time, on
// the platform main-thread loop. Name resolution is here too.
#include <gtest/gtest.h>

#include "tests/sim/sim_fixture.h"

namespace sim_test {
namespace {

// Two hosts with one embedding each. The members are initialised in declaration order, after
// SimTest has built lan.
class PageTest : public SimTest {
 protected:
  sim::Host& a = lan.AddHost("10.0.0.1");
  sim::Host& b = lan.AddHost("10.0.0.2");
  sim::SimEmbedding& on_a = a.AddEmbedding();
  sim::SimEmbedding& on_b = b.AddEmbedding();
};

TEST_F(PageTest, AValuePostedWhileADeviceRunsReachesThatDevicesPage) {
  lan.RunFor(sim::kSecondUs);
  // Code running on b's main loop posts through a's embedding. The value lands on b's page at 1 s,
  // stamped with b's platform-main loop.
  OnMain(on_b, [&] { on_a.PostMessage(pp::Var("through a's embedding")); });
  ASSERT_EQ(b.page().posted().size(), 1u);
  EXPECT_TRUE(a.page().posted().empty());
  const sim::PostedValue& posted = b.page().posted()[0];
  EXPECT_EQ(posted.value.AsString(), "through a's embedding");
  EXPECT_EQ(posted.loop, "10.0.0.2 platform-main");
  EXPECT_EQ(posted.time_us, sim::kSecondUs);
}

TEST_F(PageTest, OutsideAnyLoopAValueGoesToTheEmbeddingsOwnPage) {
  // Called from the test body with no loop running, so routing falls back to the embedding's own
  // host.
  on_a.PostMessage(pp::Var("from the test"));
  ASSERT_EQ(a.page().lines(), std::vector<std::string>{"from the test"});
  EXPECT_EQ(a.page().posted()[0].loop, "(no loop)");
}

TEST_F(PageTest, APageThatKeepsNoValuesStillCountsTracesAndShowsThem) {
  std::vector<std::string> observed;
  a.page().SetObserver(
      [&](const sim::PostedValue& posted) { observed.push_back(posted.value.AsString()); });
  // With keep_posted off, the observer still sees each value, and both posted_count and the kPost
  // trace events count it.
  a.page().set_keep_posted(false);
  on_a.PostMessage(pp::Var("one"));
  on_a.PostMessage(pp::Var("two"));
  EXPECT_TRUE(a.page().posted().empty());
  EXPECT_EQ(observed, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(a.page().posted_count(), 2u);
  EXPECT_EQ(lan.trace().EventsOfKind(sim::TraceKind::kPost).size(), 2u);
  a.page().Clear();
  EXPECT_EQ(a.page().posted_count(), 2u) << "clearing the values keeps the count";
}

TEST_F(PageTest, TheAnchorRoutesByTheRunningDeviceAndKeepsTheRestApart) {
  // The anchor has no device of its own: a value goes to whichever device's loop is running, and
  // otherwise to unrouted_page.
  pp::Instance& anchor = lan.anchor_instance();
  OnMain(on_a, [&] { anchor.PostMessage(pp::Var("on a")); });
  OnMain(on_b, [&] { anchor.PostMessage(pp::Var("on b")); });
  anchor.PostMessage(pp::Var("on nobody"));
  EXPECT_EQ(a.page().lines(), std::vector<std::string>{"on a"});
  EXPECT_EQ(b.page().lines(), std::vector<std::string>{"on b"});
  EXPECT_EQ(lan.unrouted_page().lines(), std::vector<std::string>{"on nobody"});
}

TEST_F(PageTest, TheAnchorReadsTheRunningDevicesClock) {
  // b's clock is stepped 7 s ahead at time 0, so reading through the anchor on b returns b's wall
  // clock, 7 s past a's.
  b.clock().StepAt(0, 7 * sim::kSecondUs);
  int64_t seen_on_b = 0;
  OnMain(on_b, [&] { seen_on_b = pp::WallClockMicros(&lan.anchor_instance()); });
  EXPECT_EQ(seen_on_b, b.WallClockMicros());
  EXPECT_EQ(seen_on_b - a.WallClockMicros(), 7 * sim::kSecondUs);
}

TEST_F(PageTest, PageMessagesArriveAtTheirTimeOnThePlatformMainLoop) {
  std::vector<std::string> seen;
  a.page().SetMessageHandler([&](const pp::Var& message) {
    seen.push_back(message.AsString() + " at " + std::to_string(lan.now_us()) + " on " +
                   pp::MessageLoop::GetCurrent().name());
  });
  // Queued out of order but delivered by time: 500 ms, then 1500 ms, each on a's platform-main
  // loop.
  a.page().SendAt(1500 * sim::kMillisecondUs, pp::Var("later"));
  a.page().SendAt(500 * sim::kMillisecondUs, pp::Var("sooner"));
  lan.RunFor(2 * sim::kSecondUs);
  EXPECT_EQ(seen, (std::vector<std::string>{"sooner at 500000 on 10.0.0.1 platform-main",
                                            "later at 1500000 on 10.0.0.1 platform-main"}));
  EXPECT_EQ(lan.trace().EventsOfKind(sim::TraceKind::kPageMessage).size(), 2u);
}

TEST_F(PageTest, APageMessageWithNoInstanceToTakeItIsDroppedAndTraced) {
  // With the embedding removed, the message has no instance to take it. The handler must not run,
  // and the trace entry mentions "dropped".
  a.RemoveEmbedding();
  a.page().SetMessageHandler([](const pp::Var&) { FAIL() << "nobody should get it"; });
  a.page().Send(pp::Var("anyone?"));
  lan.RunFor(sim::kSecondUs);
  const auto traced = lan.trace().EventsOfKind(sim::TraceKind::kPageMessage);
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_NE(traced[0].text.find("dropped"), std::string::npos) << traced[0].text;
}

// ---- name resolution ---------------------------------------------------------------

class ResolverTest : public SimTest {};

TEST_F(ResolverTest, ResolvesAddressesLocalhostAndTheLansNames) {
  sim::HostOptions named;
  named.address = "10.0.0.7";
  named.name = "monitor.lan";
  lan.AddHost(named);
  sim::SimEmbedding& device = Device("10.0.0.1");
  lan.AddName("Player", "10.0.0.8");
  struct Case {
    const char* host;
    int32_t result;
    const char* address;
  };
  // Literal addresses, the limited broadcast included, resolve to themselves. "localhost" resolves
  // to 127.0.0.1. Host names and AddName entries match regardless of case. Unknown and empty names
  // fail with no addresses.
  for (const Case& c :
       {Case{"255.255.255.255", PP_OK, "255.255.255.255:80"},
        Case{"localhost", PP_OK, "127.0.0.1:80"}, Case{"MONITOR.lan", PP_OK, "10.0.0.7:80"},
        Case{"player", PP_OK, "10.0.0.8:80"}, Case{"unknown.lan", PP_ERROR_NAME_NOT_RESOLVED, ""},
        Case{"", PP_ERROR_NAME_NOT_RESOLVED, ""}}) {
    // A fresh resolver for each case, so no earlier result is carried over.
    pp::HostResolver resolver(device.handle());
    const Outcome outcome = Await(device, [&](const auto& done) {
      return resolver.Resolve(c.host, 80, PP_HostResolver_Hint(), done);
    });
    EXPECT_TRUE(outcome.completed) << c.host;
    EXPECT_EQ(outcome.result, c.result) << c.host;
    if (c.result == PP_OK) {
      ASSERT_EQ(resolver.GetNetAddressCount(), 1u) << c.host;
      EXPECT_EQ(resolver.GetNetAddress(0).DescribeAsString(true).AsString(), c.address);
    } else {
      EXPECT_EQ(resolver.GetNetAddressCount(), 0u) << c.host;
    }
  }
}

TEST_F(ResolverTest, ResolutionTakesTheConfiguredDelayAndOneAtATime) {
  sim::LanOptions options;
  options.resolve_delay_us = 30 * sim::kMillisecondUs;
  sim::Lan slow(options);
  sim::SimEmbedding& device = slow.AddHost("10.0.0.1").AddEmbedding();
  pp::HostResolver resolver(device.handle());
  int64_t completed_at = -1;
  int32_t second = 0;
  device.RunOnMainLoop([&] {
    resolver.Resolve("10.0.0.1", 1, PP_HostResolver_Hint(),
                     pp::CompletionCallback([&](int32_t) { completed_at = slow.now_us(); }));
    // The second Resolve on the same resolver returns PP_ERROR_INPROGRESS at once, while the first
    // completes 30 ms after it started at time 0.
    second = resolver.Resolve("10.0.0.1", 1, PP_HostResolver_Hint(), pp::CompletionCallback());
  });
  slow.RunFor(sim::kSecondUs);
  EXPECT_EQ(second, PP_ERROR_INPROGRESS);
  EXPECT_EQ(completed_at, 30 * sim::kMillisecondUs);
}

}  // namespace
}  // namespace sim_test
