// Logical loops: names that tell which device and thread run a piece of work,
// virtual-time delays, start and quit.
#include <gtest/gtest.h>

#include "tests/sim/sim_fixture.h"

namespace sim_test {
namespace {

class LoopTest : public SimTest {};

TEST_F(LoopTest, LoopNamesTellTheDeviceAndTheThread) {
  sim::HostOptions options;
  options.address = "10.0.0.3";
  // Worker names are given to threads in creation order. A thread past the list gets worker plus
  // its position, here worker3.
  options.worker_names = {"receivingThread", "mainThread"};
  sim::Host& host = lan.AddHost(options);
  sim::SimEmbedding& first = host.AddEmbedding();
  pp::SimpleThread receiving(first.handle());
  pp::SimpleThread main(first.handle());
  pp::SimpleThread extra(first.handle());
  // The main loop is always called platform-main, after the host address.
  EXPECT_EQ(first.main_loop()->name(), "10.0.0.3 platform-main");
  EXPECT_EQ(receiving.message_loop().name(), "10.0.0.3 receivingThread");
  EXPECT_EQ(main.message_loop().name(), "10.0.0.3 mainThread");
  EXPECT_EQ(extra.message_loop().name(), "10.0.0.3 worker3");

  sim::SimEmbedding& second = host.AddEmbedding();
  pp::SimpleThread after_restart(second.handle());
  // A second embedding on the same host is marked /2 in every loop name. It starts the worker name
  // list again from its first entry.
  EXPECT_EQ(second.main_loop()->name(), "10.0.0.3/2 platform-main");
  EXPECT_EQ(after_restart.message_loop().name(), "10.0.0.3/2 receivingThread");
}

TEST_F(LoopTest, WorkRunsExactlyItsDelayLaterOnItsOwnLoop) {
  sim::SimEmbedding& device = Device("10.0.0.1");
  pp::SimpleThread worker(device.handle());
  ASSERT_TRUE(worker.Start());
  int64_t ran_at = -1;
  std::string ran_on;
  lan.RunFor(sim::kSecondUs);
  // PostWork's delay is in milliseconds: 250 lands at exactly 1.25 s of virtual time, on the
  // worker's own loop.
  worker.message_loop().PostWork(pp::CompletionCallback([&](int32_t) {
                                   ran_at = lan.now_us();
                                   ran_on = pp::MessageLoop::GetCurrent().name();
                                 }),
                                 250);
  lan.RunFor(sim::kSecondUs);
  EXPECT_EQ(ran_at, sim::kSecondUs + 250 * sim::kMillisecondUs);
  EXPECT_EQ(ran_on, "10.0.0.1 worker1");
}

TEST_F(LoopTest, WorkRunsInPostingOrderAcrossLoopsAtTheSameTime) {
  sim::SimEmbedding& a = Device("10.0.0.1");
  sim::SimEmbedding& b = Device("10.0.0.2");
  std::vector<std::string> order;
  auto record = [&] { order.push_back(pp::MessageLoop::GetCurrent().name()); };
  // RunOnMainLoop takes its delay in microseconds. Three items due at the same 1 ms run in posting
  // order, alternating between hosts rather than grouped by loop.
  a.RunOnMainLoop(record, sim::kMillisecondUs);
  b.RunOnMainLoop(record, sim::kMillisecondUs);
  a.RunOnMainLoop(record, sim::kMillisecondUs);
  lan.RunFor(sim::kSecondUs);
  EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.1 platform-main", "10.0.0.2 platform-main",
                                             "10.0.0.1 platform-main"}));
}

TEST_F(LoopTest, WorkPostedBeforeStartWaitsForIt) {
  sim::SimEmbedding& device = Device("10.0.0.1");
  pp::SimpleThread worker(device.handle());
  int runs = 0;
  ASSERT_EQ(worker.message_loop().PostWork(pp::CompletionCallback([&](int32_t) { ++runs; })),
            PP_OK);
  lan.RunFor(sim::kSecondUs);
  // Work posted before Start stays queued however long the LAN runs. Start releases it.
  EXPECT_EQ(runs, 0);
  ASSERT_TRUE(worker.Start());
  EXPECT_FALSE(worker.Start()) << "a thread starts once";
  lan.RunFor(sim::kMillisecondUs);
  EXPECT_EQ(runs, 1);
}

TEST_F(LoopTest, AQuitLoopRefusesNewWorkAndDropsWhatWasQueuedWithATrace) {
  sim::SimEmbedding& device = Device("10.0.0.1");
  pp::SimpleThread worker(device.handle());
  ASSERT_TRUE(worker.Start());
  const pp::MessageLoop loop = worker.message_loop();
  int runs = 0;
  const pp::CompletionCallback count([&](int32_t) { ++runs; });
  ASSERT_EQ(loop.PostWork(count, 100), PP_OK);
  worker.Join();
  // Join quits the loop, after which new work is refused with PP_ERROR_FAILED.
  EXPECT_EQ(loop.PostWork(count, 0), PP_ERROR_FAILED);
  lan.RunFor(sim::kSecondUs);
  EXPECT_EQ(runs, 0);
  const auto dropped = lan.trace().EventsOfKind(sim::TraceKind::kDroppedWork);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].text, "10.0.0.1 worker1");
  // The item queued for 100 ms is dropped when it falls due, not at the join. That leaves one
  // kDroppedWork event named for the loop.
  EXPECT_EQ(dropped[0].time_us, 100 * sim::kMillisecondUs);
}

TEST_F(LoopTest, RemovingAnEmbeddingQuitsItsLoopsAndClosesItsSockets) {
  sim::Host& host = lan.AddHost("10.0.0.1");
  sim::SimEmbedding& device = host.AddEmbedding();
  pp::SimpleThread worker(device.handle());
  ASSERT_TRUE(worker.Start());
  pp::UDPSocket socket = BoundSocket(device, "0.0.0.0", 7000);
  int runs = 0;
  worker.message_loop().PostWork(pp::CompletionCallback([&](int32_t) { ++runs; }), 10);
  device.RunOnMainLoop([&] { ++runs; }, 10 * sim::kMillisecondUs);
  // Removing the embedding cancels the worker's 10 ms work and the main-loop action, frees port
  // 7000 and unbinds the socket. Later creations on its handle come back null.
  host.RemoveEmbedding();
  lan.RunFor(sim::kSecondUs);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(host.SocketOnPort(7000), nullptr);
  EXPECT_TRUE(socket.GetBoundAddress().is_null());
  EXPECT_TRUE(pp::UDPSocket(device.handle()).is_null()) << "a removed embedding makes nothing";
}

TEST(LanLifetimeTest, ASocketAndAThreadThatOutliveTheLanCanStillBeDestroyed) {
  std::unique_ptr<pp::UDPSocket> socket;
  std::unique_ptr<pp::SimpleThread> thread;
  char buffer[16];
  {
    sim::Lan lan;
    sim::SimEmbedding& device = lan.AddHost("10.0.0.1").AddEmbedding();
    socket = std::make_unique<pp::UDPSocket>(device.handle());
    thread = std::make_unique<pp::SimpleThread>(device.handle());
    thread->Start();
    device.RunOnMainLoop([&] {
      socket->Bind(Address("0.0.0.0", 9), pp::CompletionCallback([&](int32_t) {
                     socket->RecvFrom(buffer, sizeof buffer,
                                      pp::CompletionCallbackWithOutput<pp::NetAddress>());
                   }));
    });
    thread->message_loop().PostWork(pp::CompletionCallback(), 1000);
    // One millisecond lets the bind complete and leaves the receive waiting, while the worker's
    // work is still queued for a second later.
    lan.RunFor(sim::kMillisecondUs);
  }
  // Once the Lan is gone, PostWork no longer succeeds. Resetting the socket and thread afterwards
  // must still work.
  EXPECT_NE(thread->message_loop().PostWork(pp::CompletionCallback()), PP_OK);
  socket.reset();
  thread.reset();
}

}  // namespace
}  // namespace sim_test
