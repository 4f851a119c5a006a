/*
 * Tests UDPSender against a scripted platform whose sockets and resolvers record each call and
 * complete only when RunUntilIdle runs their queued results. Create starts a chain that resolves,
 * binds and then sets the broadcast option. Tests read the outcome from four places: IsBound and
 * IsReady, the results passed to the owner's callback, the socket records kept by the embedding,
 * and the log lines taken with TakeLines. Each step of the chain, and each send completion, can be
 * scripted to fail. The last group checks that completions from a chain or socket that has since
 * been replaced leave the current one alone.
 */
#include "common/udp_sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "scripted_fixture.h"

namespace {

// Records each result passed to the creation callback and logs one line, so a test can see where
// that line falls among the sender's own lines.
class SenderOwner {
 public:
  // Each call makes a new callback, and Create takes one per chain, so a test that creates twice
  // asks for two.
  pp::CompletionCallback Created() { return factory_.NewCallback(&SenderOwner::OnCreated); }
  void OnCreated(int32_t result) {
    created.push_back(result);
    // Logging through Logger puts this line in the same stream as the sender's lines, which the
    // order checks rely on.
    Logger::Log("owner: created");
  }
  // Holds one entry per callback run, in order: {PP_OK} after a good chain and nothing after a
  // failed one.
  std::vector<int32_t> created;

 private:
  pp::CompletionCallbackFactory<SenderOwner> factory_{this};
};

// Every test gets a new sender_ on the fixture's instance_; scripts set on embedding_ before
// Create decide how each platform call answers.
class UDPSenderTest : public ScriptedPlatformTest {
 protected:
  // A sender whose chain towards `destination` has succeeded; its lines are dropped.
  void CreateReady(const std::string& destination = "255.255.255.255:47475") {
    sender_.Create(destination, owner_.Created());
    RunUntilIdle();
    // ASSERT stops the calling test unless the chain ended with exactly one PP_OK. The clear and
    // TakeLines that follow leave later expectations with only their own results and lines.
    ASSERT_EQ(owner_.created, std::vector<int32_t>{PP_OK});
    owner_.created.clear();
    TakeLines();
  }
  // Sockets are indexed in creation order, so index 1 is the socket made by a second Create.
  scripted::SocketRecord& socket(size_t index = 0) { return embedding_.socket(index); }
  // Returns the payloads handed to that socket, in send order, without their destinations.
  std::vector<std::string> SentBytes(size_t index = 0) {
    std::vector<std::string> out;
    for (const scripted::Sent& sent : socket(index).sent) out.push_back(sent.bytes);
    return out;
  }

  SenderOwner owner_;
  // Built on the fixture's instance_; tests that need their own sender or owner make locals
  // instead.
  UDPSender sender_{&instance_};
};

TEST_F(UDPSenderTest, CreateResolvesBindsSetsBroadcastThenRunsTheCallbackBeforeItsLastLine) {
  EXPECT_FALSE(sender_.IsBound());
  sender_.Create("255.255.255.255:47475", owner_.Created());
  // IsBound is already true inside Create, before any completion runs, whereas IsReady waits for
  // the end of the chain.
  EXPECT_TRUE(sender_.IsBound()) << "bound from the start of the chain";
  // The destination is split at its colon, and the host and numeric port go to the first resolver.
  EXPECT_EQ(embedding_.resolver(0).host, "255.255.255.255");
  EXPECT_EQ(embedding_.resolver(0).port, 47475);
  // Only the resolve line is logged synchronously; the trailing 0 is part of the logged text.
  EXPECT_EQ(TakeLines(), std::vector<std::string>{
                             "[LOG]: UDPSender: Resolving ... host name: 255.255.255.255, port: "
                             "47475 0"});

  // Runs the queued completions in order: resolve, then bind, then the broadcast option.
  RunUntilIdle();
  // The owner's line comes before the success line, so the callback runs before the sender logs
  // its last line.
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{
                             "[LOG]: UDPSender: Resolved: 255.255.255.255:47475",
                             "[LOG]: UDPSender: Binding ...",
                             "[LOG]: owner: created",
                             "[LOG]: UDPSender: Successfully created and set to broadcast.",
                         }));
  EXPECT_EQ(owner_.created, std::vector<int32_t>{PP_OK});
  ASSERT_TRUE(socket().bound_to);
  // The socket binds to the any-address with port 0; the resolved destination is used only as the
  // send target.
  EXPECT_EQ(socket().bound_to->DescribeAsString(true).AsString(), "0.0.0.0:0");
  ASSERT_EQ(socket().options.size(), 1u);
  EXPECT_EQ(socket().options[0].first, PP_UDPSOCKET_OPTION_BROADCAST);
  EXPECT_EQ(socket().options[0].second, pp::Var(true));
}

TEST_F(UDPSenderTest, DestinationWithoutAColonIsResolvedForPort80) {
  // With no colon, the whole string is the host and port 80 is used.
  sender_.Create("example.lan", owner_.Created());
  EXPECT_EQ(embedding_.resolver(0).host, "example.lan");
  EXPECT_EQ(embedding_.resolver(0).port, 80);
  EXPECT_EQ(TakeLines(), std::vector<std::string>{
                             "[LOG]: UDPSender: Resolving ... host name: example.lan, port: 80 0"});
}

TEST_F(UDPSenderTest, EachFailingStepLogsItsLineStopsTheChainAndSkipsTheCallback) {
  // Each case scripts one step to fail and gives the last line expected and whether the sender
  // still holds a socket.
  struct Case {
    const char* name;
    std::function<void(scripted::ScriptedEmbedding&)> script;
    std::string last_line;
    bool bound;
  };
  // Cases follow the chain's order. Only a refused socket leaves the sender unbound, because every
  // later step fails after the socket exists. The bind lines name the error in parentheses for
  // PP_ERROR_BADRESOURCE and leave them empty for other codes.
  const Case cases[] = {
      {"socket", [](auto& e) { e.refuse_sockets = true; },
       "[ERR]: UDPSender: Error creating UDPSocket.", false},
      {"resolver", [](auto& e) { e.refuse_resolvers = true; },
       "[ERR]: UDPSender: Error creating HostResolver.", true},
      {"resolution", [](auto& e) { e.resolver_script.result = PP_ERROR_NAME_NOT_RESOLVED; },
       "[ERR]: UDPSender: Resolve failed. -110", true},
      {"bind, bad resource", [](auto& e) { e.socket_script.bind_result = PP_ERROR_BADRESOURCE; },
       "[ERR]: UDPSender: Connection failed: -5(PP_ERROR_BADRESOURCE)", true},
      {"bind, other", [](auto& e) { e.socket_script.bind_result = PP_ERROR_FAILED; },
       "[ERR]: UDPSender: Connection failed: -2()", true},
      {"broadcast option", [](auto& e) { e.socket_script.set_option_result = PP_ERROR_FAILED; },
       "[ERR]: UDPSender: Set Option failed: -2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All scripts are reset first because embedding_ is shared across iterations; otherwise one
    // case's failure would carry into the next.
    embedding_.refuse_sockets = false;
    embedding_.refuse_resolvers = false;
    embedding_.socket_script = {};
    embedding_.resolver_script = {};
    c.script(embedding_);
    // A new owner and sender per case keep earlier callbacks and state out of this case.
    SenderOwner owner;
    UDPSender sender(&instance_);
    sender.Create("255.255.255.255:47475", owner.Created());
    RunUntilIdle();
    const std::vector<std::string> lines = TakeLines();
    // The ASSERT guards lines.back(), which must not be called on an empty vector.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.last_line);
    EXPECT_EQ(sender.IsBound(), c.bound);
    // No failure leaves the sender ready, even when it still holds its socket.
    EXPECT_FALSE(sender.IsReady());
    EXPECT_TRUE(owner.created.empty());
  }
}

TEST_F(UDPSenderTest, ReadyFromTheEndOfTheLatestChainUntilItsSocketIsGone) {
  std::vector<bool> ready_in_callback;
  // A local owner whose callback samples IsReady at the moment the chain hands back control,
  // showing that readiness is set before the callback runs.
  class ReadyOwner {
   public:
    explicit ReadyOwner(std::function<void()> on_created) : on_created_(std::move(on_created)) {}
    pp::CompletionCallback Created() { return factory_.NewCallback(&ReadyOwner::OnCreated); }

   private:
    void OnCreated(int32_t) { on_created_(); }
    std::function<void()> on_created_;
    pp::CompletionCallbackFactory<ReadyOwner> factory_{this};
  } owner([&] { ready_in_callback.push_back(sender_.IsReady()); });

  EXPECT_FALSE(sender_.IsReady());
  sender_.Create("255.255.255.255:47475", owner.Created());
  EXPECT_FALSE(sender_.IsReady()) << "bound, but its chain has not finished";
  RunUntilIdle();
  EXPECT_TRUE(sender_.IsReady());
  EXPECT_EQ(ready_in_callback, std::vector<bool>{true}) << "the owner may send from its callback";

  // A second Create on a ready sender drops readiness synchronously, until the new chain ends.
  sender_.Create("10.0.0.255:5000", owner.Created());
  EXPECT_FALSE(sender_.IsReady()) << "a new chain starts over";
  RunUntilIdle();
  EXPECT_TRUE(sender_.IsReady());

  // Close ends readiness as well as the binding.
  sender_.Close();
  EXPECT_FALSE(sender_.IsReady());
}

TEST_F(UDPSenderTest, SendWithoutASocketIsAnError) {
  // With no socket, the send is refused synchronously with a single error line.
  sender_.SendTo("x", 1);
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"[ERR]: UDPSender: Not bound. Cannot send."});
}

TEST_F(UDPSenderTest, OneDatagramInFlightAndTheNextOfferedMeanwhileIsDroppedSilently) {
  CreateReady();
  // The first send is handed to the socket at once. The second arrives while the first is in
  // flight, so it is neither handed over nor logged.
  sender_.SendTo(std::string("first"));
  sender_.SendTo(std::string("second"));
  EXPECT_EQ(SentBytes(), std::vector<std::string>{"first"});
  RunUntilIdle();  // the first completes
  // The completion has freed the in-flight slot, so the third send goes out.
  sender_.SendTo(std::string("third"));
  EXPECT_EQ(SentBytes(), (std::vector<std::string>{"first", "third"}));
  EXPECT_TRUE(TakeLines().empty());
}

TEST_F(UDPSenderTest, SendsExactlyTheGivenBytesToTheResolvedDestination) {
  CreateReady();
  sender_.SendTo(std::string("abc"));
  RunUntilIdle();
  const char with_zero[] = {'a', '\0', 'b'};
  // The embedded zero shows that the length argument, not a terminator, bounds the bytes sent.
  sender_.SendTo(with_zero, 3);
  ASSERT_EQ(socket().sent.size(), 2u);
  EXPECT_EQ(socket().sent[0].bytes, "abc");
  // Sends go to the address resolved by Create, not to the bind address.
  EXPECT_EQ(socket().sent[0].to.DescribeAsString(true).AsString(), "255.255.255.255:47475");
  EXPECT_EQ(socket().sent[1].bytes, std::string(with_zero, 3));
}

TEST_F(UDPSenderTest, SendCompletionIsHandledByItsCode) {
  struct Case {
    int32_t result;
    std::optional<std::string> line;
    bool keeps_socket;
  };
  // A positive result is a byte count and means success. Of these codes, only
  // PP_ERROR_ADDRESS_UNREACHABLE and PP_ERROR_FAILED drop the socket. PP_ERROR_BADRESOURCE is
  // silent, and codes without a named message are logged as numbers.
  const Case cases[] = {
      {4, std::nullopt, true},
      {PP_ERROR_ADDRESS_UNREACHABLE,
       "[ERR]: UDPSender: Send failed with: PP_ERROR_ADDRESS_UNREACHABLE", false},
      {PP_ERROR_FAILED, "[ERR]: UDPSender: Send failed with: PP_ERROR_FAILED (unspecific)", false},
      {PP_ERROR_BADARGUMENT, "[ERR]: UDPSender: Send failed with: PP_ERROR_BADARGUMENT", true},
      {PP_ERROR_BADRESOURCE, std::nullopt, true},
      {PP_ERROR_ABORTED, "[ERR]: UDPSender: Send failed with: -3", true},
      {PP_ERROR_MESSAGE_TOO_BIG, "[ERR]: UDPSender: Send failed with: -109", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    // Scripts the completion of every send; a new sender per case starts with nothing in flight.
    embedding_.socket_script.send_result = c.result;
    UDPSender sender(&instance_);
    sender.Create("10.0.0.255:47475", owner_.Created());
    RunUntilIdle();
    TakeLines();
    // The newest record belongs to this case's sender, because earlier cases leave their sockets
    // in the embedding.
    scripted::SocketRecord& used = *embedding_.sockets().back();

    sender.SendTo(std::string("ping"));
    RunUntilIdle();
    const std::vector<std::string> lines = TakeLines();
    EXPECT_EQ(lines, c.line ? std::vector<std::string>{*c.line} : std::vector<std::string>{});
    EXPECT_EQ(sender.IsBound(), c.keeps_socket);
    EXPECT_EQ(sender.IsReady(), c.keeps_socket);
    EXPECT_EQ(used.closed, !c.keeps_socket) << "a dropped socket is closed, without its line";

    // A second send shows whether the first left anything in flight. With a kept socket it becomes
    // a second record; otherwise it is refused as unbound.
    sender.SendTo(std::string("next"));
    if (c.keeps_socket) {
      EXPECT_EQ(used.sent.size(), 2u) << "nothing left in flight";
    } else {
      EXPECT_EQ(TakeLines(), std::vector<std::string>{"[ERR]: UDPSender: Not bound. Cannot send."});
    }
    // Closing only while still bound avoids the not-bound error line.
    if (sender.IsBound()) sender.Close();
  }
}

TEST_F(UDPSenderTest, SendRefusedAtOnceIsLoggedAndLeavesNothingInFlight) {
  // send_returns makes the send call itself fail synchronously, whereas send_result scripts the
  // later completion.
  embedding_.socket_script.send_returns = PP_ERROR_FAILED;
  CreateReady();
  sender_.SendTo(std::string("a"));
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"[ERR]: UDPSender: Send returned error: -2"});
  // A refused send must clear the in-flight mark; otherwise this second send would be dropped
  // silently.
  sender_.SendTo(std::string("b"));
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"[ERR]: UDPSender: Send returned error: -2"})
      << "tried again, not dropped as in flight";
  EXPECT_TRUE(sender_.IsBound());
}

TEST_F(UDPSenderTest, CloseTwiceClosesOnceThenSaysNotBound) {
  CreateReady();
  sender_.Close();
  // The second Close finds no socket and logs an error instead of closing again.
  sender_.Close();
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{
                             "[LOG]: UDPSender: Closed connection.",
                             "[ERR]: UDPSender: Not bound. No need to close.",
                         }));
  EXPECT_TRUE(socket().closed);
}

TEST_F(UDPSenderTest, CreateAgainStartsOverOnANewSocketAndReleasesTheOld) {
  CreateReady();
  // The second Create makes a new socket at index 1, and the old socket is released.
  sender_.Create("10.0.0.255:5000", owner_.Created());
  RunUntilIdle();
  EXPECT_TRUE(socket(0).released);
  EXPECT_FALSE(socket(1).released);
  // CreateReady cleared owner_.created, so this PP_OK comes from the second chain.
  EXPECT_EQ(owner_.created, std::vector<int32_t>{PP_OK});
  // No run is needed: the hand-over to the socket is recorded synchronously, with the new
  // destination.
  sender_.SendTo(std::string("x"));
  EXPECT_EQ(socket(1).sent.at(0).to.DescribeAsString(true).AsString(), "10.0.0.255:5000");
}

// ---- completions of a chain or socket ended since ----------------------------------

TEST_F(UDPSenderTest, ChainOvertakenByCloseAndCreateDoesNotActOnTheNewSocket) {
  // Close and a second Create happen before any completion runs, so the first chain's resolve
  // completes after its socket is gone.
  sender_.Create("10.0.0.255:1111", owner_.Created());
  sender_.Close();
  sender_.Create("10.0.0.255:2222", owner_.Created());
  // Discards the lines logged synchronously by Create, Close and Create.
  TakeLines();
  RunUntilIdle();
  // Only the second chain's lines appear: the first chain's resolve completion logs nothing, binds
  // nothing and calls nobody back.
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{
                             "[LOG]: UDPSender: Resolved: 10.0.0.255:2222",
                             "[LOG]: UDPSender: Binding ...",
                             "[LOG]: owner: created",
                             "[LOG]: UDPSender: Successfully created and set to broadcast.",
                         }));
  EXPECT_EQ(owner_.created, std::vector<int32_t>{PP_OK});
  EXPECT_FALSE(socket(0).bound_to) << "the first chain stopped at its resolution";
  // Only the new socket received the broadcast option.
  EXPECT_EQ(socket(1).options.size(), 1u);
}

TEST_F(UDPSenderTest, SendPendingAtCloseIsForgottenAndTheNextSocketStartsWithNoneInFlight) {
  embedding_.socket_script.send_result = PP_ERROR_ABORTED;  // what a close does to it
  CreateReady();
  sender_.SendTo(std::string("pending"));
  // Close while the send is in flight; the aborted completion that follows must not be logged.
  sender_.Close();
  sender_.Create("255.255.255.255:47475", owner_.Created());
  RunUntilIdle();
  const std::vector<std::string> lines = TakeLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[ERR]: UDPSender: Send failed with: -3"), 0);
  // If the old in-flight mark had survived, this send on socket 1 would be dropped silently.
  sender_.SendTo(std::string("fresh"));
  EXPECT_EQ(SentBytes(1), std::vector<std::string>{"fresh"});
}

TEST_F(UDPSenderTest, SocketDroppedByASendFailureEndsTheChainItWasIn) {
  embedding_.socket_script.send_result = PP_ERROR_ADDRESS_UNREACHABLE;
  sender_.Create("255.255.255.255:47475", owner_.Created());
  sender_.SendTo(std::string("early"));  // bound already, so it is handed over
  TakeLines();
  // The send failure arrives after binding has begun, and dropping the socket must end the chain
  // as well.
  RunUntilIdle();
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{
                             "[LOG]: UDPSender: Resolved: 255.255.255.255:47475",
                             "[LOG]: UDPSender: Binding ...",
                             "[ERR]: UDPSender: Send failed with: PP_ERROR_ADDRESS_UNREACHABLE",
                         }));
  EXPECT_FALSE(sender_.IsBound());
  EXPECT_FALSE(sender_.IsReady());
  EXPECT_TRUE(owner_.created.empty());
  // The chain stopped before the broadcast option was set, and the owner was never called.
  EXPECT_TRUE(socket().options.empty());
}

}  // namespace
