// Kernel UDP sockets and name resolution of the real platform, over loopback only.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "posix_fixture.h"

namespace posix_test {
namespace {

// Records what a completion received and the thread that ran it, so tests can check that each
// completion runs on the loop that started the call.
struct Completion {
  int32_t result;
  std::thread::id thread;
  pp::NetAddress source;
};

// The callback keeps a reference to inbox, so the inbox must outlive the completion. Every test
// waits on its inbox before the inbox goes out of scope. source is left null here.
pp::CompletionCallback Into(Inbox<Completion>& inbox) {
  return pp::CompletionCallback([&inbox](int32_t result) {
    inbox.Push({result, std::this_thread::get_id(), pp::NetAddress()});
  });
}

// Like Into, but it also records the address the datagram came from.
pp::CompletionCallbackWithOutput<pp::NetAddress> ReceiveInto(Inbox<Completion>& inbox) {
  return pp::CompletionCallbackWithOutput<pp::NetAddress>(
      [&inbox](int32_t result, const pp::NetAddress& source) {
        inbox.Push({result, std::this_thread::get_id(), source});
      });
}

const pp::NetAddress kLoopbackAnyPort = pp::NetAddress::FromHostOrder(0x7F000001, 0);

class UDPSocketTest : public PosixPlatformTest {
 protected:
  // Both threads start here, so every test has two running loops to issue calls from.
  UDPSocketTest() : a_(&embedding_), b_(&embedding_) {
    a_.Start();
    b_.Start();
  }

  // Binds `socket` on `loop` and returns the completion.
  Completion Bind(const pp::MessageLoop& loop, pp::UDPSocket& socket,
                  const pp::NetAddress& address) {
    Inbox<Completion> bound;
    // Bind needs a thread with a loop, so it runs on loop. Wait(1) returns a vector, and at(0)
    // throws rather than reading past the end if nothing arrived.
    RunOn(loop, [&] { EXPECT_EQ(socket.Bind(address, Into(bound)), PP_OK_COMPLETIONPENDING); });
    return bound.Wait(1).at(0);
  }
  // Sends on `loop` and returns the completion's result.
  int32_t Send(const pp::MessageLoop& loop, pp::UDPSocket& socket, const std::string& bytes,
               const pp::NetAddress& to) {
    Inbox<Completion> sent;
    int32_t immediate = 0;
    RunOn(loop, [&] {
      immediate = socket.SendTo(bytes.data(), static_cast<int32_t>(bytes.size()), to, Into(sent));
    });
    // A send refused at once queues no completion, and waiting for one would block. The immediate
    // code is returned instead.
    if (immediate != PP_OK_COMPLETIONPENDING) return immediate;
    return sent.Wait(1).at(0).result;
  }

  pp::SimpleThread a_;
  pp::SimpleThread b_;
};

TEST_F(UDPSocketTest, DatagramsOfEverySizeArriveWholeOnTheLoopThatAskedForThem) {
  pp::UDPSocket receiver(&embedding_);
  pp::UDPSocket sender(&embedding_);
  ASSERT_EQ(Bind(a_.message_loop(), receiver, kLoopbackAnyPort).result, PP_OK);
  ASSERT_EQ(Bind(b_.message_loop(), sender, kLoopbackAnyPort).result, PP_OK);
  const pp::NetAddress to = receiver.GetBoundAddress();
  // A nonzero port shows that the platform replaced the requested 0 with a real port.
  ASSERT_NE(to.port_host_order(), 0) << "the platform picked a port";
  const std::thread::id a_thread = ThreadOf(a_.message_loop());
  const std::thread::id b_thread = ThreadOf(b_.message_loop());

  // Size 0 comes last. An empty datagram still completes both sides, with result 0.
  for (const size_t size : {size_t{1}, size_t{10}, size_t{1024}, size_t{0}}) {
    SCOPED_TRACE(size);
    std::string payload(size, '\0');
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + i % 26);
    // The buffer is prefilled with '#', so any byte written past the datagram shows at
    // buffer[size].
    std::vector<char> buffer(2048, '#');
    Inbox<Completion> received, sent;
    // The receive starts on loop a and the send on loop b. Each completion's thread can then be
    // told apart.
    RunOn(a_.message_loop(), [&] {
      EXPECT_EQ(receiver.RecvFrom(buffer.data(), 2048, ReceiveInto(received)),
                PP_OK_COMPLETIONPENDING);
    });
    RunOn(b_.message_loop(), [&] {
      EXPECT_EQ(sender.SendTo(payload.data(), static_cast<int32_t>(size), to, Into(sent)),
                PP_OK_COMPLETIONPENDING);
    });

    const Completion send = sent.Wait(1).at(0);
    EXPECT_EQ(send.result, static_cast<int32_t>(size));
    EXPECT_EQ(send.thread, b_thread);
    const Completion receive = received.Wait(1).at(0);
    EXPECT_EQ(receive.result, static_cast<int32_t>(size));
    EXPECT_EQ(receive.thread, a_thread);
    EXPECT_EQ(receive.source, sender.GetBoundAddress());
    EXPECT_EQ(std::string(buffer.data(), size), payload);
    EXPECT_EQ(buffer[size], '#') << "nothing written past the datagram";
  }
}

TEST_F(UDPSocketTest, LongerDatagramIsCutToTheBuffer) {
  pp::UDPSocket receiver(&embedding_);
  pp::UDPSocket sender(&embedding_);
  ASSERT_EQ(Bind(a_.message_loop(), receiver, kLoopbackAnyPort).result, PP_OK);
  ASSERT_EQ(Bind(a_.message_loop(), sender, kLoopbackAnyPort).result, PP_OK);
  char buffer[10];
  Inbox<Completion> received;
  RunOn(a_.message_loop(), [&] { receiver.RecvFrom(buffer, 10, ReceiveInto(received)); });
  ASSERT_EQ(Send(a_.message_loop(), sender, std::string(100, 'x'), receiver.GetBoundAddress()),
            100);
  // The 100-byte datagram completes the 10-byte receive with 10. Sending still reported all 100
  // bytes.
  EXPECT_EQ(received.Wait(1).at(0).result, 10);
  EXPECT_EQ(std::string(buffer, 10), std::string(10, 'x'));
}

TEST_F(UDPSocketTest, CloseAbortsAPendingReceiveOnItsLoopAndRefusesLaterCalls) {
  pp::UDPSocket socket(&embedding_);
  ASSERT_EQ(Bind(a_.message_loop(), socket, kLoopbackAnyPort).result, PP_OK);
  char buffer[16];
  Inbox<Completion> received;
  RunOn(a_.message_loop(), [&] { socket.RecvFrom(buffer, 16, ReceiveInto(received)); });
  socket.Close();  // from a thread without a loop: Close needs none

  const Completion aborted = received.Wait(1).at(0);
  EXPECT_EQ(aborted.result, PP_ERROR_ABORTED);
  // The abort runs on loop a, where the receive was started, not on the thread that closed.
  EXPECT_EQ(aborted.thread, ThreadOf(a_.message_loop()));
  RunOn(a_.message_loop(),
        [&] { EXPECT_EQ(socket.RecvFrom(buffer, 16, ReceiveInto(received)), PP_ERROR_FAILED); });
  EXPECT_TRUE(socket.GetBoundAddress().is_null());
}

// A receive waits on its own loop; closing its socket frees the port at once,
// even while that loop is too busy to end the wait, so a socket made again
// binds it at once (an upkeep that closes and makes a receiver relies on it).
TEST_F(UDPSocketTest, ClosingASocketWithAWaitingReceiveFreesItsPortBeforeTheWaitEnds) {
  pp::UDPSocket first(&embedding_);
  ASSERT_EQ(Bind(a_.message_loop(), first, kLoopbackAnyPort).result, PP_OK);
  const pp::NetAddress port = first.GetBoundAddress();
  char buffer[16];
  Inbox<Completion> received;
  RunOn(a_.message_loop(), [&] { first.RecvFrom(buffer, 16, ReceiveInto(received)); });

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // This work item blocks loop a until release is set. The aborted receive therefore cannot
  // complete while the second socket binds.
  a_.message_loop().PostWork(pp::CompletionCallback([released](int32_t) { released.wait(); }));
  first.Close();
  pp::UDPSocket second(&embedding_);
  // The bind runs on loop b and must finish while loop a is still blocked.
  const int32_t bound_again = Bind(b_.message_loop(), second, port).result;
  // Loop a is unblocked before the checks, so the aborted receive can complete.
  release.set_value();
  EXPECT_EQ(bound_again, PP_OK);
  EXPECT_EQ(received.Wait(1).at(0).result, PP_ERROR_ABORTED);
}

TEST_F(UDPSocketTest, ReleasingTheSocketAbortsAPendingReceive) {
  auto socket = std::make_unique<pp::UDPSocket>(&embedding_);
  ASSERT_EQ(Bind(a_.message_loop(), *socket, kLoopbackAnyPort).result, PP_OK);
  auto buffer = std::make_unique<char[]>(16);
  Inbox<Completion> received;
  RunOn(a_.message_loop(), [&] { socket->RecvFrom(buffer.get(), 16, ReceiveInto(received)); });
  // The socket is destroyed rather than closed while its receive is pending, and the receive still
  // ends with PP_ERROR_ABORTED.
  socket.reset();
  EXPECT_EQ(received.Wait(1).at(0).result, PP_ERROR_ABORTED);
}

TEST_F(UDPSocketTest, CallsFromAThreadWithoutALoopAreRefusedAndNeverComplete) {
  pp::UDPSocket socket(&embedding_);
  Inbox<Completion> completions;
  // The test thread has no message loop, so Bind and Resolve refuse at once.
  EXPECT_EQ(socket.Bind(kLoopbackAnyPort, Into(completions)), PP_ERROR_NO_MESSAGE_LOOP);
  pp::HostResolver resolver(&embedding_);
  EXPECT_EQ(resolver.Resolve("127.0.0.1", 1, PP_HostResolver_Hint(), Into(completions)),
            PP_ERROR_NO_MESSAGE_LOOP);
  // A completion, had there been one, would come after this round trip.
  ASSERT_EQ(Bind(a_.message_loop(), socket, kLoopbackAnyPort).result, PP_OK);
  // Neither refused call queued a completion.
  EXPECT_TRUE(completions.items().empty());
}

TEST_F(UDPSocketTest, SendingAndReceivingNeedACompletedBind) {
  Inbox<Completion> completions;
  char buffer[4];
  pp::UDPSocket socket(&embedding_);
  RunOn(a_.message_loop(), [&] {
    // Before any bind, sending and receiving both fail at once.
    EXPECT_EQ(socket.SendTo("x", 1, kLoopbackAnyPort, Into(completions)), PP_ERROR_FAILED);
    EXPECT_EQ(socket.RecvFrom(buffer, 4, ReceiveInto(completions)), PP_ERROR_FAILED);
    EXPECT_EQ(socket.Bind(kLoopbackAnyPort, Into(completions)), PP_OK_COMPLETIONPENDING);
    // A second Bind while the first is pending is refused rather than queued.
    EXPECT_EQ(socket.Bind(kLoopbackAnyPort, Into(completions)), PP_ERROR_INPROGRESS);
    // Sending also fails while the bind is still pending.
    EXPECT_EQ(socket.SendTo("x", 1, kLoopbackAnyPort, Into(completions)), PP_ERROR_FAILED)
        << "not before the bind has completed";
  });
  // The refused calls added nothing, so the first completion is the bind's.
  EXPECT_EQ(completions.Wait(1).at(0).result, PP_OK);
  RunOn(a_.message_loop(), [&] {
    EXPECT_EQ(socket.RecvFrom(buffer, 4, ReceiveInto(completions)), PP_OK_COMPLETIONPENDING);
    // Only one receive may be pending at a time.
    EXPECT_EQ(socket.RecvFrom(buffer, 4, ReceiveInto(completions)), PP_ERROR_INPROGRESS);
  });
  socket.Close();
  // Index 0 is the bind's completion and index 1 is the abort of the pending receive.
  EXPECT_EQ(completions.Wait(2).at(1).result, PP_ERROR_ABORTED);
}

TEST_F(UDPSocketTest, KernelErrorsReadAsPlatformCodes) {
  pp::UDPSocket first(&embedding_);
  pp::UDPSocket second(&embedding_);
  ASSERT_EQ(Bind(a_.message_loop(), first, kLoopbackAnyPort).result, PP_OK);
  // Without address reuse, a second bind to a port in use maps to PP_ERROR_ADDRESS_IN_USE.
  EXPECT_EQ(Bind(a_.message_loop(), second, first.GetBoundAddress()).result,
            PP_ERROR_ADDRESS_IN_USE);

  // Neither datagram leaves: the kernel refuses both before sending anything.
  EXPECT_EQ(Send(a_.message_loop(), first, std::string(70000, 'x'), first.GetBoundAddress()),
            PP_ERROR_MESSAGE_TOO_BIG);
  const pp::NetAddress loopback_broadcast = pp::NetAddress::FromHostOrder(0x7FFFFFFF, 9);
  EXPECT_EQ(Send(a_.message_loop(), first, "x", loopback_broadcast), PP_ERROR_NOACCESS)
      << "broadcast without the broadcast option";
}

TEST_F(UDPSocketTest, AnICMPRefusalDoesNotEndAPendingReceive) {
  char buffer[16];
  Inbox<Completion> received;
  pp::UDPSocket socket(&embedding_);
  pp::UDPSocket peer(&embedding_);
  ASSERT_EQ(Bind(a_.message_loop(), socket, kLoopbackAnyPort).result, PP_OK);
  ASSERT_EQ(Bind(b_.message_loop(), peer, kLoopbackAnyPort).result, PP_OK);
  pp::NetAddress closed_port;
  {
    pp::UDPSocket gone(&embedding_);
    ASSERT_EQ(Bind(b_.message_loop(), gone, kLoopbackAnyPort).result, PP_OK);
    // gone is closed at the end of the scope, leaving a port that was bound a moment ago and now
    // has no socket.
    closed_port = gone.GetBoundAddress();
  }
  RunOn(a_.message_loop(), [&] { socket.RecvFrom(buffer, 16, ReceiveInto(received)); });
  // The kernel answers this one with "port unreachable".
  Send(a_.message_loop(), socket, "nobody", closed_port);
  // Neither send's result is checked. The test only needs the refusals to reach the socket while
  // its receive is pending.
  Send(a_.message_loop(), socket, "nobody", closed_port);
  ASSERT_EQ(Send(b_.message_loop(), peer, "hello", socket.GetBoundAddress()), 5);

  // The receive outlived the refusals and completes with the peer's 5 bytes.
  EXPECT_EQ(received.Wait(1).at(0).result, 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
}

TEST_F(UDPSocketTest, OptionsAreCheckedAndMaySetBeforeOrAfterBind) {
  pp::UDPSocket socket(&embedding_);
  Inbox<Completion> set;
  RunOn(a_.message_loop(), [&] {
    // The broadcast option takes a bool Var. An int is refused at once and queues no completion,
    // so Wait(1) below sees the second call's completion.
    EXPECT_EQ(socket.SetOption(PP_UDPSOCKET_OPTION_BROADCAST, pp::Var(1), Into(set)),
              PP_ERROR_BADARGUMENT);
    EXPECT_EQ(socket.SetOption(PP_UDPSOCKET_OPTION_BROADCAST, pp::Var(true), Into(set)),
              PP_OK_COMPLETIONPENDING);
  });
  EXPECT_EQ(set.Wait(1).at(0).result, PP_OK);
  ASSERT_EQ(Bind(a_.message_loop(), socket, kLoopbackAnyPort).result, PP_OK);
  RunOn(a_.message_loop(), [&] {
    // Address reuse is refused at once after bind.
    EXPECT_EQ(socket.SetOption(PP_UDPSOCKET_OPTION_ADDRESS_REUSE, pp::Var(true), Into(set)),
              PP_ERROR_FAILED)
        << "address reuse only before bind";
    // The receive buffer size takes an int and may be set after bind.
    EXPECT_EQ(socket.SetOption(PP_UDPSOCKET_OPTION_RECV_BUFFER_SIZE, pp::Var(65536), Into(set)),
              PP_OK_COMPLETIONPENDING);
  });
  // Index 0 is the earlier broadcast change, and index 1 is this one.
  EXPECT_EQ(set.Wait(2).at(1).result, PP_OK);
}

// Holds the platform's network thread up from its making until it is
// released or goes away.
class NetworkThreadHold {
 public:
  explicit NetworkThreadHold(posix::Runtime& runtime) {
    // The task blocks the network thread on the shared future until released_ is set. The copied
    // future keeps the shared state alive after the hold is gone.
    runtime.RunOnNetworkThread([held = released_.get_future().share()] { held.wait(); });
  }
  // Releasing in the destructor means a test that stops early never leaves the network thread
  // blocked.
  ~NetworkThreadHold() { Release(); }
  void Release() {
    // A second set_value on a promise throws, so released_once_ makes repeat calls do nothing.
    if (!released_once_) released_.set_value();
    released_once_ = true;
  }

 private:
  std::promise<void> released_;
  bool released_once_ = false;
};

TEST_F(UDPSocketTest, ASendLeavesWithoutWaitingForTheNetworkThread) {
  pp::UDPSocket socket(&embedding_);
  ASSERT_EQ(Bind(a_.message_loop(), socket, kLoopbackAnyPort).result, PP_OK);
  NetworkThreadHold hold(runtime_);
  // The send completes with all 3 bytes while the network thread is still held.
  EXPECT_EQ(Send(a_.message_loop(), socket, "now", pp::NetAddress::FromHostOrder(0x7F000001, 9)),
            3);
}

// An operation still queued for the network thread keeps its place: a send
// after an option change waits for it. Without the broadcast option the
// kernel refuses a broadcast destination (127.255.255.255 is loopback's).
TEST_F(UDPSocketTest, ASendAfterAQueuedOptionChangeReachesTheKernelAfterIt) {
  pp::UDPSocket socket(&embedding_);
  ASSERT_EQ(Bind(a_.message_loop(), socket, kLoopbackAnyPort).result, PP_OK);
  const pp::NetAddress loopback_broadcast = pp::NetAddress::FromHostOrder(0x7FFFFFFF, 9);
  EXPECT_EQ(Send(a_.message_loop(), socket, "x", loopback_broadcast), PP_ERROR_NOACCESS)
      << "the kernel refuses a broadcast without the option";

  // Holding the network thread keeps the option change queued while SendTo is called behind it.
  NetworkThreadHold hold(runtime_);
  Inbox<Completion> done;
  const std::string bytes = "after the option";
  RunOn(a_.message_loop(), [&] {
    EXPECT_EQ(socket.SetOption(PP_UDPSOCKET_OPTION_BROADCAST, pp::Var(true), Into(done)),
              PP_OK_COMPLETIONPENDING);
    EXPECT_EQ(socket.SendTo(bytes.data(), static_cast<int32_t>(bytes.size()), loopback_broadcast,
                            Into(done)),
              PP_OK_COMPLETIONPENDING);
  });
  hold.Release();
  const std::vector<Completion> results = done.Wait(2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].result, PP_OK);
  // A full-length send shows that the broadcast option was in effect before the send reached the
  // kernel. Otherwise the send would have been refused with PP_ERROR_NOACCESS as above.
  EXPECT_EQ(results[1].result, static_cast<int32_t>(bytes.size()));
}

TEST_F(UDPSocketTest, AddressReuseLetsTwoSocketsShareAPort) {
  pp::UDPSocket first(&embedding_);
  pp::UDPSocket second(&embedding_);
  Inbox<Completion> set;
  RunOn(a_.message_loop(), [&] {
    // The results are not checked, but both completions are awaited so that both options are set
    // before either bind.
    first.SetOption(PP_UDPSOCKET_OPTION_ADDRESS_REUSE, pp::Var(true), Into(set));
    second.SetOption(PP_UDPSOCKET_OPTION_ADDRESS_REUSE, pp::Var(true), Into(set));
  });
  set.Wait(2);
  ASSERT_EQ(Bind(a_.message_loop(), first, kLoopbackAnyPort).result, PP_OK);
  // With reuse set on both sockets, binding the second to the first's exact port succeeds.
  EXPECT_EQ(Bind(a_.message_loop(), second, first.GetBoundAddress()).result, PP_OK);
}

TEST_F(UDPSocketTest, ResolvesANumericAddressOnTheAskingLoop) {
  pp::HostResolver resolver(&embedding_);
  Inbox<Completion> resolved;
  RunOn(a_.message_loop(), [&] {
    // Even a numeric address completes later, on the thread of the loop that asked.
    EXPECT_EQ(resolver.Resolve("127.0.0.1", 47475, PP_HostResolver_Hint(), Into(resolved)),
              PP_OK_COMPLETIONPENDING);
  });
  const Completion done = resolved.Wait(1).at(0);
  EXPECT_EQ(done.result, PP_OK);
  EXPECT_EQ(done.thread, ThreadOf(a_.message_loop()));
  ASSERT_EQ(resolver.GetNetAddressCount(), 1u);
  // Passing true includes the port in the description.
  EXPECT_EQ(resolver.GetNetAddress(0).DescribeAsString(true).AsString(), "127.0.0.1:47475");
}

TEST_F(UDPSocketTest, AnEmptyHostNameIsNotResolved) {
  pp::HostResolver resolver(&embedding_);
  Inbox<Completion> resolved;
  RunOn(a_.message_loop(),
        [&] { resolver.Resolve("", 80, PP_HostResolver_Hint(), Into(resolved)); });
  // An empty name fails and leaves no addresses.
  EXPECT_EQ(resolved.Wait(1).at(0).result, PP_ERROR_NAME_NOT_RESOLVED);
  EXPECT_EQ(resolver.GetNetAddressCount(), 0u);
}

}  // namespace
}  // namespace posix_test
