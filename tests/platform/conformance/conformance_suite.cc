// What every platform backend promises the modules, checked through the pp::
// interface alone. Each backend's test binary supplies a BackendDriver
// (MakeBackendDriver) and links this file; the real backend runs it over
// loopback only.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pp.h"
#include "tests/platform/conformance/backend_driver.h"

namespace conformance {
namespace {

// Wait passes this to RunUntil as its limit, so an operation that never ends fails the test's
// check on Wait instead of hanging the suite.
constexpr int64_t kTimeoutMs = 5000;

// How an asynchronous call ended: the code it returned at once when that was
// not PP_OK_COMPLETIONPENDING, otherwise what its completion reported, and
// the loop the completion ran on.
struct Outcome {
  // Set on both paths, at once or through the completion, so waiters poll only this field.
  std::atomic<bool> done{false};
  std::atomic<bool> completed{false};  // through the completion, not at once
  // Atomic because a completion may write it on a worker loop's thread while the test thread reads
  // it.
  std::atomic<int32_t> result{0};
  // Stays null when the code came back at once, since only the completion records a loop.
  std::atomic<pp::LoopBackend*> loop{nullptr};
};

// The callback holds its own shared_ptr to the Outcome, so the Outcome stays alive for as long as
// any copy of the callback does.
pp::CompletionCallback Recording(const std::shared_ptr<Outcome>& outcome) {
  return pp::CompletionCallback([outcome](int32_t result) {
    // GetCurrent inside the completion names the loop that is running it; CompletionLoopTest
    // compares this with the loop the operation was started on.
    outcome->loop = pp::MessageLoop::GetCurrent().backend();
    outcome->result = result;
    outcome->completed = true;
    // done is stored last, so a waiter that sees it set also sees the loop, result and completed
    // values written before it.
    outcome->done = true;
  });
}

// Records a code returned at once and leaves completed false; on PP_OK_COMPLETIONPENDING it leaves
// everything to the completion made by Recording.
void Settle(Outcome& outcome, int32_t returned) {
  if (returned != PP_OK_COMPLETIONPENDING) {
    outcome.result = returned;
    outcome.done = true;
  }
}

// A receive in progress: its buffer, and what it got.
struct Reception {
  // The buffer's size is the length later passed to RecvFrom, so Reception(10) collects at most 10
  // bytes of a datagram.
  explicit Reception(int32_t capacity) : buffer(static_cast<size_t>(capacity), '\0') {}
  std::vector<char> buffer;
  std::atomic<bool> done{false};
  // Plain fields like this one are written before done is set and read only after done is seen.
  int32_t result = 0;
  pp::NetAddress source;
  int64_t arrival_monotonic_us = -1;   // written by the platform with the bytes
  int64_t completed_monotonic_us = 0;  // when the completion ran

  // A negative error code or a zero-byte result gives an empty string; a result of 10 gives the
  // first 10 bytes of the buffer.
  std::string bytes() const {
    return result > 0 ? std::string(buffer.data(), static_cast<size_t>(result)) : std::string();
  }
};

// Bytes that differ from one position to the next, so that a shifted or
// truncated copy shows.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  // Positions 0, 1 and 2 hold 3, 10 and 17, and position 37 wraps to 262 & 0xFF = 6; since 7 is
  // odd, any 256 consecutive positions all hold different bytes.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return bytes;
}

// SetUp makes a fresh driver for each test, so no socket, loop or thread carries over from one
// test to the next.
class ConformanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_ = MakeBackendDriver();
    // ASSERT in SetUp ends the test before any body dereferences a null driver through driver().
    ASSERT_TRUE(driver_);
  }

  BackendDriver& driver() { return *driver_; }
  // Every socket, resolver and thread in these tests is made from this handle to the driver's
  // embedding.
  pp::InstanceHandle instance() { return pp::InstanceHandle(&driver_->embedding()); }

  pp::NetAddress LocalAddress(uint16_t port) const {
    unsigned a = 0, b = 0, c = 0, d = 0;
    EXPECT_EQ(std::sscanf(driver_->local_address().c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4);
    return pp::NetAddress::FromHostOrder((a << 24) | (b << 16) | (c << 8) | d, port);
  }
  // Address 0, the any-address; with port 0 the backend chooses the port.
  static pp::NetAddress AnyAddress(uint16_t port) { return pp::NetAddress::FromHostOrder(0, port); }

  // The lambda writes a local by reference, so this relies on RunOnMainLoop having run it before
  // returning.
  pp::LoopBackend* MainLoop() {
    pp::LoopBackend* main = nullptr;
    driver().RunOnMainLoop([&] { main = pp::MessageLoop::GetCurrent().backend(); });
    return main;
  }

  // Starts `operation` on the main loop, as page-message code would.
  std::shared_ptr<Outcome> Start(
      const std::function<int32_t(const pp::CompletionCallback&)>& operation) {
    // Shared so the Recording callback can keep the Outcome alive after Start has returned.
    auto outcome = std::make_shared<Outcome>();
    // operation and outcome are captured by reference, which again relies on RunOnMainLoop running
    // the lambda before Start returns.
    driver().RunOnMainLoop([&] { Settle(*outcome, operation(Recording(outcome))); });
    return outcome;
  }

  bool Wait(const std::function<bool()>& done) { return driver().RunUntil(done, kTimeoutMs); }

  // Starts `operation` on the main loop and waits for how it ends.
  int32_t Await(const std::function<int32_t(const pp::CompletionCallback&)>& operation) {
    // On a timeout the EXPECT reports it and the function still returns whatever result was stored
    // so far.
    auto outcome = Start(operation);
    EXPECT_TRUE(Wait([&] { return outcome->done.load(); })) << "the operation never completed";
    return outcome->result;
  }

  int32_t Bind(pp::UDPSocket& socket, const pp::NetAddress& address) {
    // Run on the main loop through Await, because an operation started on a thread with no loop is
    // refused.
    return Await([&](const pp::CompletionCallback& done) { return socket.Bind(address, done); });
  }

  // On success the returned value is the number of bytes sent, which the tests compare with the
  // datagram's length.
  int32_t SendTo(pp::UDPSocket& socket, const std::string& bytes, const pp::NetAddress& to) {
    return Await([&](const pp::CompletionCallback& done) {
      return socket.SendTo(bytes.data(), static_cast<int32_t>(bytes.size()), to, done);
    });
  }

  // Starts a receive on the main loop; `reception` must outlive it.
  void StartReceive(pp::UDPSocket& socket, Reception& reception) {
    // Taken here so the completion can stamp when it ran on the same monotonic clock the platform
    // uses for arrival.
    pp::Embedding& embedding = driver().embedding();
    driver().RunOnMainLoop([&] {
      pp::CompletionCallbackWithOutput<pp::NetAddress> done(
          [&reception, &embedding](int32_t result, const pp::NetAddress& source) {
            reception.completed_monotonic_us = embedding.MonotonicClockMicros();
            reception.result = result;
            reception.source = source;
            reception.done = true;
          });
      // The platform writes the arrival time through the pointer to arrival_monotonic_us,
      // alongside the bytes.
      const int32_t returned =
          socket.RecvFrom(reception.buffer.data(), static_cast<int32_t>(reception.buffer.size()),
                          &reception.arrival_monotonic_us, done);
      // Mirrors Settle: a code returned at once ends the reception without a completion.
      if (returned != PP_OK_COMPLETIONPENDING) {
        reception.result = returned;
        reception.done = true;
      }
    });
  }

  bool WaitFor(const Reception& reception) {
    return Wait([&] { return reception.done.load(); });
  }

  std::unique_ptr<BackendDriver> driver_;
};

// ---- message loops ------------------------------------------------------------

TEST_F(ConformanceTest, WorkRunsInOrderOfDueTimeThenInOrderOfPosting) {
  // Completions append on the main loop while Wait reads the size on the test thread, so both
  // sides lock.
  std::mutex mutex;
  std::vector<std::string> order;
  auto step = [&](const char* name) {
    return pp::CompletionCallback([&, name](int32_t) {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(name);
    });
  };
  driver().RunOnMainLoop([&] {
    const pp::MessageLoop loop = pp::MessageLoop::GetCurrent();
    ASSERT_FALSE(loop.is_null());
    // Posted out of due order: 60 ms, 0, 0, then 20 ms; the two zero-delay steps must keep their
    // posting order, giving first, second, middle, late.
    EXPECT_EQ(loop.PostWork(step("late"), 60), PP_OK);
    EXPECT_EQ(loop.PostWork(step("first"), 0), PP_OK);
    EXPECT_EQ(loop.PostWork(step("second"), 0), PP_OK);
    EXPECT_EQ(loop.PostWork(step("middle"), 20), PP_OK);
  });
  ASSERT_TRUE(Wait([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return order.size() == 4;
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "middle", "late"}));
}

TEST_F(ConformanceTest, DelayedWorkWaitsAtLeastItsDelay) {
  std::atomic<int64_t> posted_at{0};
  std::atomic<int64_t> ran_at{0};
  pp::Embedding& embedding = driver().embedding();
  driver().RunOnMainLoop([&] {
    // Stamped on the main loop right before posting, so the measured gap covers only the delay and
    // the loop's scheduling.
    posted_at = embedding.WallClockMicros();
    pp::MessageLoop::GetCurrent().PostWork(
        pp::CompletionCallback([&](int32_t) { ran_at = embedding.WallClockMicros(); }), 50);
  });
  // Zero means not yet run, which assumes the wall clock never reads exactly zero.
  ASSERT_TRUE(Wait([&] { return ran_at.load() != 0; }));
  // 50 ms is 50 * 1000 = 50000 µs on this microsecond clock.
  EXPECT_GE(ran_at - posted_at, 50 * 1000);
}

TEST_F(ConformanceTest, MonotonicClockNeverGoesBackAndAdvancesByAtLeastADelay) {
  std::atomic<int64_t> posted_at{0};
  std::atomic<int64_t> ran_at{0};
  pp::Embedding& embedding = driver().embedding();
  driver().RunOnMainLoop([&] {
    posted_at = embedding.MonotonicClockMicros();
    pp::MessageLoop::GetCurrent().PostWork(
        pp::CompletionCallback([&](int32_t) { ran_at = embedding.MonotonicClockMicros(); }), 50);
  });
  ASSERT_TRUE(Wait([&] { return ran_at.load() != 0; }));
  EXPECT_GE(ran_at - posted_at, 50 * 1000);
  // A reading taken after the delayed work must not be below the one taken inside it.
  EXPECT_GE(embedding.MonotonicClockMicros(), ran_at.load());
}

TEST_F(ConformanceTest, WorkPostedToAWorkerThreadRunsOnItsLoop) {
  pp::SimpleThread worker(instance());
  ASSERT_TRUE(worker.Start());
  const pp::MessageLoop worker_loop = worker.message_loop();
  ASSERT_FALSE(worker_loop.is_null());
  std::atomic<pp::LoopBackend*> ran_on{nullptr};
  // Posting is allowed from any thread, this one (on no loop) included.
  ASSERT_EQ(worker_loop.PostWork(pp::CompletionCallback([&](int32_t result) {
    EXPECT_EQ(result, PP_OK);
    ran_on = pp::MessageLoop::GetCurrent().backend();
  })),
            PP_OK);
  ASSERT_TRUE(Wait([&] { return ran_on.load() != nullptr; }));
  EXPECT_EQ(ran_on.load(), worker_loop.backend());
  // The work must run on the worker's loop and not on the main loop.
  EXPECT_NE(ran_on.load(), MainLoop());
}

TEST_F(ConformanceTest, QuitLoopDropsQueuedAndLaterWork) {
  pp::SimpleThread worker(instance());
  ASSERT_TRUE(worker.Start());
  const pp::MessageLoop worker_loop = worker.message_loop();
  std::atomic<int> runs{0};
  const pp::CompletionCallback count([&](int32_t) { ++runs; });
  // A 30 ms delay keeps the work queued when Join stops the loop right after.
  ASSERT_EQ(worker_loop.PostWork(count, 30), PP_OK);
  worker.Join();
  worker_loop.PostWork(count, 0);  // refused or dropped; either way it must not run
  // 100 ms lets both posts pass their delays had either been kept.
  driver().RunFor(100);
  EXPECT_EQ(runs, 0);
}

TEST_F(ConformanceTest, CompletionOfADestroyedFactoryDoesNothing) {
  struct Owner {
    std::atomic<int> runs{0};
    void OnWork(int32_t) { ++runs; }
    void OnReceive(int32_t, const pp::NetAddress&) { ++runs; }
  };
  Owner owner;
  // Held in a unique_ptr so the test can destroy the factory while its callbacks are still
  // pending.
  auto factory = std::make_unique<pp::CompletionCallbackFactory<Owner>>(&owner);
  pp::UDPSocket receiver(instance());
  pp::UDPSocket sender(instance());
  ASSERT_EQ(Bind(receiver, AnyAddress(0)), PP_OK);
  ASSERT_EQ(Bind(sender, AnyAddress(0)), PP_OK);
  char buffer[64];
  driver().RunOnMainLoop([&] {
    pp::MessageLoop::GetCurrent().PostWork(factory->NewCallback(&Owner::OnWork), 20);
    // The receive must be pending here so that its completion can only come after the factory has
    // been destroyed.
    EXPECT_EQ(
        receiver.RecvFrom(buffer, sizeof buffer, factory->NewCallbackWithOutput(&Owner::OnReceive)),
        PP_OK_COMPLETIONPENDING);
  });
  factory.reset();
  // This datagram makes the pending receive complete, after the factory is gone; 4 is the length
  // of "late".
  EXPECT_EQ(SendTo(sender, "late", LocalAddress(receiver.GetBoundAddress().port_host_order())), 4);
  driver().RunFor(100);
  // Neither the 20 ms work nor the receive's completion may reach the owner.
  EXPECT_EQ(owner.runs, 0);
}

// ---- where completions run ----------------------------------------------------

struct StartingLoopCase {
  const char* operation;
  bool on_worker;
};

class CompletionLoopTest : public ConformanceTest,
                           public ::testing::WithParamInterface<StartingLoopCase> {};

TEST_P(CompletionLoopTest, CompletionRunsOnTheLoopThatStartedTheOperation) {
  pp::SimpleThread worker(instance());
  ASSERT_TRUE(worker.Start());
  pp::UDPSocket socket(instance());
  pp::HostResolver resolver(instance());
  const std::string operation = GetParam().operation;
  const std::string local = driver().local_address();
  auto outcome = std::make_shared<Outcome>();
  // Runs on whichever loop the case chooses, so the bind or resolve begins on that loop.
  const pp::CompletionCallback start([&](int32_t) {
    if (operation == "bind") {
      Settle(*outcome, socket.Bind(AnyAddress(0), Recording(outcome)));
    } else {
      Settle(*outcome,
             resolver.Resolve(local.c_str(), 80, PP_HostResolver_Hint(), Recording(outcome)));
    }
  });
  pp::LoopBackend* starting_loop;
  if (GetParam().on_worker) {
    starting_loop = worker.message_loop().backend();
    ASSERT_EQ(worker.message_loop().PostWork(start), PP_OK);
  } else {
    starting_loop = MainLoop();
    // Run directly inside the main loop, so the operation is started by main-loop code without
    // posting.
    driver().RunOnMainLoop([&] { start.Run(PP_OK); });
  }
  ASSERT_TRUE(Wait([&] { return outcome->done.load(); }));
  // completed false means the code came back at once; the message names that code through
  // ResultName.
  EXPECT_TRUE(outcome->completed) << "returned " << pp::ResultName(outcome->result) << " at once";
  EXPECT_EQ(outcome->result, PP_OK);
  EXPECT_EQ(outcome->loop.load(), starting_loop);
}

// Four cases, bind and resolve each started on the main loop and on a worker, named for example
// "resolve_on_worker".
INSTANTIATE_TEST_SUITE_P(
    Operations, CompletionLoopTest,
    ::testing::Values(StartingLoopCase{"bind", false}, StartingLoopCase{"bind", true},
                      StartingLoopCase{"resolve", false}, StartingLoopCase{"resolve", true}),
    [](const auto& info) {
      return std::string(info.param.operation) + (info.param.on_worker ? "_on_worker" : "_on_main");
    });

TEST_F(ConformanceTest, OperationStartedOutsideAnyLoopIsRefusedAndNeverCompletes) {
  pp::UDPSocket socket(instance());
  auto outcome = std::make_shared<Outcome>();
  // Called from the test thread, which has no message loop.
  EXPECT_EQ(socket.Bind(AnyAddress(0), Recording(outcome)), PP_ERROR_NO_MESSAGE_LOOP);
  // 50 ms gives a wrongly queued completion time to show itself.
  driver().RunFor(50);
  EXPECT_FALSE(outcome->completed);
}

// ---- binding --------------------------------------------------------------------

TEST_F(ConformanceTest, BindingToPortZeroPicksADifferentFreePortEachTime) {
  pp::UDPSocket first(instance());
  pp::UDPSocket second(instance());
  // An unbound socket reports a null address.
  EXPECT_TRUE(first.GetBoundAddress().is_null());
  ASSERT_EQ(Bind(first, AnyAddress(0)), PP_OK);
  ASSERT_EQ(Bind(second, AnyAddress(0)), PP_OK);
  const uint16_t first_port = first.GetBoundAddress().port_host_order();
  // The picked port must be a real one, not the 0 that was asked for.
  EXPECT_NE(first_port, 0);
  EXPECT_NE(second.GetBoundAddress().port_host_order(), first_port);
}

TEST_F(ConformanceTest, BindingToAPortInUseFailsAndTheFirstKeepsIt) {
  pp::UDPSocket first(instance());
  pp::UDPSocket second(instance());
  ASSERT_EQ(Bind(first, AnyAddress(0)), PP_OK);
  const uint16_t port = first.GetBoundAddress().port_host_order();
  // The port is now asked for explicitly, so the backend cannot pick another.
  EXPECT_EQ(Bind(second, AnyAddress(port)), PP_ERROR_ADDRESS_IN_USE);
  EXPECT_EQ(first.GetBoundAddress().port_host_order(), port);
}

// ---- datagrams to the device itself ---------------------------------------------

class DatagramSizeTest : public ConformanceTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(DatagramSizeTest, DatagramToTheLocalAddressArrivesWholeWithItsSource) {
  pp::UDPSocket receiver(instance());
  pp::UDPSocket sender(instance());
  ASSERT_EQ(Bind(receiver, AnyAddress(0)), PP_OK);
  ASSERT_EQ(Bind(sender, AnyAddress(0)), PP_OK);
  // 2048 bytes holds every size in the suite, so none of these cases truncates.
  Reception reception(2048);
  StartReceive(receiver, reception);
  const std::string bytes = Pattern(GetParam());
  EXPECT_EQ(SendTo(sender, bytes, LocalAddress(receiver.GetBoundAddress().port_host_order())),
            static_cast<int32_t>(bytes.size()));
  ASSERT_TRUE(WaitFor(reception));
  EXPECT_EQ(reception.result, static_cast<int32_t>(bytes.size()));
  EXPECT_EQ(reception.bytes(), bytes);
  // The source is the local address with the sender's port, not the any-address the sender bound
  // to.
  EXPECT_EQ(reception.source, LocalAddress(sender.GetBoundAddress().port_host_order()))
      << reception.source.DescribeAsString(true).AsString();
}

// Size 0 sends an empty datagram, which must be counted as 0 bytes both sent and received, with
// bytes() empty.
INSTANTIATE_TEST_SUITE_P(Sizes, DatagramSizeTest, ::testing::Values(1, 10, 1024, 0),
                         [](const auto& info) { return std::to_string(info.param) + "_bytes"; });

// The arrival time is when the datagram reached the device, not when the
// receive that collects it was made or completed.
TEST_F(ConformanceTest, ADatagramIsDatedByItsArrivalOnTheMonotonicClock) {
  pp::UDPSocket receiver(instance());
  pp::UDPSocket sender(instance());
  ASSERT_EQ(Bind(receiver, AnyAddress(0)), PP_OK);
  ASSERT_EQ(Bind(sender, AnyAddress(0)), PP_OK);
  // A kernel that had no socket asking for receive stamps switches stamping on
  // a moment after the first one asks, and dates what arrives before that by
  // its collection: one datagram there and back, and a pause, first.
  Reception first(64);
  StartReceive(receiver, first);
  ASSERT_EQ(SendTo(sender, "first", LocalAddress(receiver.GetBoundAddress().port_host_order())), 5);
  ASSERT_TRUE(WaitFor(first));
  driver().RunFor(20);
  pp::Embedding& embedding = driver().embedding();
  // Taken before the send, so a correct arrival stamp cannot be earlier than this.
  const int64_t before_send = embedding.MonotonicClockMicros();
  ASSERT_EQ(SendTo(sender, "dated", LocalAddress(receiver.GetBoundAddress().port_host_order())), 5);
  // The datagram sits on the socket for 150 ms before any receive exists to collect it.
  driver().RunFor(150);  // it waits on the socket meanwhile
  Reception reception(64);
  StartReceive(receiver, reception);
  ASSERT_TRUE(WaitFor(reception));
  ASSERT_EQ(reception.bytes(), "dated");
  EXPECT_GE(reception.arrival_monotonic_us, before_send);
  // Of the 150 ms wait, at least 100 ms must lie between arrival and completion; a stamp taken at
  // collection would make this gap close to zero.
  EXPECT_GE(reception.completed_monotonic_us - reception.arrival_monotonic_us, 100 * 1000)
      << "dated when it was collected, not when it arrived";
}

TEST_F(ConformanceTest, DatagramsSentBeforeAReceiveWaitInOrder) {
  pp::UDPSocket receiver(instance());
  pp::UDPSocket sender(instance());
  ASSERT_EQ(Bind(receiver, AnyAddress(0)), PP_OK);
  ASSERT_EQ(Bind(sender, AnyAddress(0)), PP_OK);
  const pp::NetAddress to = LocalAddress(receiver.GetBoundAddress().port_host_order());
  ASSERT_EQ(SendTo(sender, "one", to), 3);
  ASSERT_EQ(SendTo(sender, "two", to), 3);
  // Each receive collects one whole datagram, in the order they were sent.
  for (const char* expected : {"one", "two"}) {
    Reception reception(64);
    StartReceive(receiver, reception);
    ASSERT_TRUE(WaitFor(reception));
    EXPECT_EQ(reception.bytes(), expected);
  }
}

TEST_F(ConformanceTest, ReceiveKeepsWhatFitsItsBufferAndLosesTheRestOfThatDatagram) {
  pp::UDPSocket receiver(instance());
  pp::UDPSocket sender(instance());
  ASSERT_EQ(Bind(receiver, AnyAddress(0)), PP_OK);
  ASSERT_EQ(Bind(sender, AnyAddress(0)), PP_OK);
  const pp::NetAddress to = LocalAddress(receiver.GetBoundAddress().port_host_order());
  const std::string long_datagram = Pattern(100);
  ASSERT_EQ(SendTo(sender, long_datagram, to), 100);
  ASSERT_EQ(SendTo(sender, "next", to), 4);

  // A 10-byte buffer against the 100-byte datagram.
  Reception truncated(10);
  StartReceive(receiver, truncated);
  ASSERT_TRUE(WaitFor(truncated));
  // The result is the 10 bytes kept, not the datagram's full length of 100.
  EXPECT_EQ(truncated.result, 10);
  EXPECT_EQ(truncated.bytes(), long_datagram.substr(0, 10));

  Reception following(64);
  StartReceive(receiver, following);
  ASSERT_TRUE(WaitFor(following));
  // The next receive gets the following datagram, not the 90 bytes dropped from the long one.
  EXPECT_EQ(following.bytes(), "next");
}

// ---- closing ----------------------------------------------------------------------

TEST_F(ConformanceTest, ClosingASocketFailsItsPendingReceiveWithAborted) {
  pp::UDPSocket socket(instance());
  ASSERT_EQ(Bind(socket, AnyAddress(0)), PP_OK);
  Reception reception(64);
  StartReceive(socket, reception);
  // 10 ms gives a wrong early completion time to show itself before Close.
  driver().RunFor(10);
  EXPECT_FALSE(reception.done) << "nothing was sent, yet the receive ended";
  driver().RunOnMainLoop([&] { socket.Close(); });
  ASSERT_TRUE(WaitFor(reception));
  EXPECT_EQ(reception.result, PP_ERROR_ABORTED);
  // A closed socket reports no bound address.
  EXPECT_TRUE(socket.GetBoundAddress().is_null());
}

TEST_F(ConformanceTest, EveryOperationOnAClosedSocketFails) {
  pp::UDPSocket socket(instance());
  ASSERT_EQ(Bind(socket, AnyAddress(0)), PP_OK);
  const pp::NetAddress self = LocalAddress(socket.GetBoundAddress().port_host_order());
  driver().RunOnMainLoop([&] { socket.Close(); });

  // Any negative code is accepted; the test only requires failure.
  EXPECT_LT(Bind(socket, AnyAddress(0)), 0) << "bind";
  EXPECT_LT(SendTo(socket, "x", self), 0) << "send";
  EXPECT_LT(Await([&](const pp::CompletionCallback& done) {
              return socket.SetOption(PP_UDPSOCKET_OPTION_BROADCAST, pp::Var(true), done);
            }),
            0)
      << "set option";
  Reception reception(16);
  StartReceive(socket, reception);
  ASSERT_TRUE(WaitFor(reception));
  // Here the failure may come at once or through the completion; StartReceive records either one
  // in result.
  EXPECT_LT(reception.result, 0) << "receive";
}

// ---- name resolution ----------------------------------------------------------------

TEST_F(ConformanceTest, ResolvingADottedAddressGivesThatAddressWithThePort) {
  pp::HostResolver resolver(instance());
  const std::string local = driver().local_address();
  ASSERT_EQ(Await([&](const pp::CompletionCallback& done) {
              return resolver.Resolve(local.c_str(), 4242, PP_HostResolver_Hint(), done);
            }),
            PP_OK);
  // Checks the count first, so GetNetAddress(0) reads an entry that exists.
  ASSERT_GE(resolver.GetNetAddressCount(), 1u);
  EXPECT_EQ(resolver.GetNetAddress(0), LocalAddress(4242));
  // An index equal to the count is one past the last entry and gives a null address.
  EXPECT_TRUE(resolver.GetNetAddress(resolver.GetNetAddressCount()).is_null());
}

TEST_F(ConformanceTest, ResolvingAnUnknownNameFails) {
  pp::HostResolver resolver(instance());
  // The driver supplies a name its environment cannot resolve.
  const std::string name = driver().unresolvable_name();
  EXPECT_LT(Await([&](const pp::CompletionCallback& done) {
              return resolver.Resolve(name.c_str(), 80, PP_HostResolver_Hint(), done);
            }),
            0);
}

// ---- addresses ------------------------------------------------------------------------

TEST_F(ConformanceTest, NetAddressesDescribeThemselvesAsDottedText) {
  struct Case {
    uint32_t address;
    uint16_t port;
    const char* with_port;
    const char* without_port;
  };
  // The cases cover a private address, all ones, loopback and all zeros, each checked with and
  // without its port.
  for (const Case& c :
       {Case{0x0A000003, 47475, "10.0.0.3:47475", "10.0.0.3"},
        Case{0xFFFFFFFF, 55555, "255.255.255.255:55555", "255.255.255.255"},
        Case{0x7F000001, 80, "127.0.0.1:80", "127.0.0.1"}, Case{0, 0, "0.0.0.0:0", "0.0.0.0"}}) {
    const pp::NetAddress address = pp::NetAddress::FromHostOrder(c.address, c.port);
    EXPECT_EQ(address.DescribeAsString(true).AsString(), c.with_port);
    EXPECT_EQ(address.DescribeAsString(false).AsString(), c.without_port);
    EXPECT_EQ(address.GetFamily(), PP_NETADDRESS_FAMILY_IPV4);
  }
  // A default-constructed NetAddress describes itself as an undefined Var, not as text.
  EXPECT_TRUE(pp::NetAddress().DescribeAsString(true).is_undefined());
  // Turning the driver's text into an address and back must give the same text; port 9 does not
  // appear without the port.
  EXPECT_EQ(LocalAddress(9).DescribeAsString(false).AsString(), driver().local_address());
}

}  // namespace
}  // namespace conformance
