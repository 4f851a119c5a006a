/*
 * Sends datagrams to one resolved destination through a chain of platform completions: Create
 * starts a resolve, whose completion binds the socket, whose completion switches broadcasting on,
 * whose completion marks the sender ready and runs the owner's callback. Every completion carries
 * the generation current when it was issued, and returns without effect once Create or
 * DropSocketLocked has moved the generation on. One mutex guards all state and is released before
 * the owner's callback runs. SendTo and OnSendToCompletion share send_in_flight_, so at most one
 * send is pending at a time.
 */
#include "common/udp_sender.h"

#include <cstdio>

#include "common/logger.h"
#include "common/utils.h"

namespace {
// The destination port when the host-and-port text has no colon.
constexpr int kPort = 80;
constexpr size_t kConnectionFailedBufferSize = 1024;
}  // namespace

UDPSender::UDPSender(pp::Instance* instance)
    : instance_handle_(instance), callback_factory_(this) {}

UDPSender::~UDPSender() {
  // Cancelling first keeps any completion from reaching this object once destruction has begun.
  callback_factory_.CancelAll();
  std::lock_guard<std::mutex> lock(mutex_);
  socket_ = pp::UDPSocket();
  resolver_ = pp::HostResolver();
}

void UDPSender::Create(const std::string& host_and_port, pp::CompletionCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Incremented before anything can fail, so every completion still pending from an earlier chain
  // is ignored even when this Create returns early.
  ++generation_;
  send_in_flight_ = false;
  ready_ = false;
  socket_ = pp::UDPSocket(instance_handle_);
  // On this early return socket_ is null, so IsBound reports false and no step of the chain runs.
  if (socket_.is_null()) {
    Logger::Error("UDPSender: Error creating UDPSocket.");
    return;
  }
  resolver_ = pp::HostResolver(instance_handle_);
  if (resolver_.is_null()) {
    Logger::Error("UDPSender: Error creating HostResolver.");
    return;
  }
  create_callback_ = std::move(callback);

  int port = 0;
  std::string host;
  ParseHost(host_and_port, kPort, port, host);
  PP_HostResolver_Hint hint;
  hint.family = PP_NETADDRESS_FAMILY_UNSPECIFIED;
  hint.flags = 0;
  // The cast keeps the low 16 bits, so a port of 70000 becomes 4464.
  resolver_.Resolve(host.c_str(), static_cast<uint16_t>(port), hint,
                    callback_factory_.NewCallback(&UDPSender::OnResolveCompletion, generation_));
  Logger::Log("UDPSender: Resolving ... host name: %s, port: %d %d", host.c_str(), port,
              static_cast<int>(hint.family));
}

void UDPSender::OnResolveCompletion(int32_t result, uint64_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (generation != generation_) return;
  if (result != PP_OK) {
    Logger::Error("UDPSender: Resolve failed. %d", result);
    return;
  }
  // Only the first resolved address is used.
  destination_ = resolver_.GetNetAddress(0);
  Logger::Log("UDPSender: Resolved: " + destination_.DescribeAsString(true).AsString());
  Logger::Log(std::string("UDPSender: Binding ..."));
  const PP_NetAddress_IPv4 every_local_address_any_port;
  socket_.Bind(pp::NetAddress(instance_handle_, every_local_address_any_port),
               callback_factory_.NewCallback(&UDPSender::OnBindCompletion, generation_));
}

void UDPSender::OnBindCompletion(int32_t result, uint64_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (generation != generation_) return;
  if (result == PP_OK) {
    socket_.SetOption(PP_UDPSOCKET_OPTION_BROADCAST, pp::Var(true),
                      callback_factory_.NewCallback(&UDPSender::OnSetBroadcastOption, generation_));
    return;
  }
  // Only PP_ERROR_BADRESOURCE gets a name; any other code prints empty parentheses.
  const char* name = result == PP_ERROR_BADRESOURCE ? "PP_ERROR_BADRESOURCE" : "";
  char text[kConnectionFailedBufferSize];
  std::snprintf(text, sizeof text, "UDPSender: Connection failed: %d(%s)", result, name);
  Logger::Error(std::string(text));
}

void UDPSender::OnSetBroadcastOption(int32_t result, uint64_t generation) {
  pp::CompletionCallback created;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != generation_) return;
    if (result != PP_OK) {
      Logger::Error("UDPSender: Set Option failed: %d", result);
      return;
    }
    // Set under the lock before the owner's callback runs, so IsReady already returns true inside
    // that callback.
    ready_ = true;
    created = create_callback_;
  }
  // The owner's lines come first, then ours.
  created.Run(PP_OK);
  Logger::Log("UDPSender: Successfully created and set to broadcast.");
}

void UDPSender::SendTo(const char* data, int size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (socket_.is_null()) {
    Logger::Error("UDPSender: Not bound. Cannot send.");
    return;
  }
  if (send_in_flight_) return;  // dropped: one datagram in flight at most
  const int32_t result =
      socket_.SendTo(data, size, destination_,
                     callback_factory_.NewCallback(&UDPSender::OnSendToCompletion, generation_));
  // A non-negative immediate result leaves no send in flight; a negative one is logged, and the
  // socket is kept.
  if (result == PP_OK_COMPLETIONPENDING) {
    send_in_flight_ = true;
  } else if (result < 0) {
    Logger::Error("UDPSender: Send returned error: %d", result);
  }
}

void UDPSender::SendTo(const std::string& data) {
  SendTo(data.data(), static_cast<int>(data.size()));
}

void UDPSender::OnSendToCompletion(int32_t result, uint64_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (generation != generation_) return;
  switch (result) {
    case PP_ERROR_ADDRESS_UNREACHABLE:
      Logger::Error("UDPSender: Send failed with: PP_ERROR_ADDRESS_UNREACHABLE");
      // Dropping the socket makes IsBound false, which tells the owner to run Create again.
      DropSocketLocked();
      break;
    case PP_ERROR_FAILED:
      Logger::Error("UDPSender: Send failed with: PP_ERROR_FAILED (unspecific)");
      DropSocketLocked();
      break;
    case PP_ERROR_BADARGUMENT:
      Logger::Error("UDPSender: Send failed with: PP_ERROR_BADARGUMENT");
      break;
    case PP_ERROR_BADRESOURCE:
      // Logs nothing.
      break;
    default:
      if (result < 0) Logger::Error("UDPSender: Send failed with: %d", result);
      break;
  }
  // Reached for every result of the current generation, so the next SendTo may go ahead.
  send_in_flight_ = false;
}

bool UDPSender::IsBound() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !socket_.is_null();
}

bool UDPSender::IsReady() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ready_;
}

void UDPSender::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (socket_.is_null()) {
    Logger::Error("UDPSender: Not bound. No need to close.");
    return;
  }
  DropSocketLocked();
  Logger::Log("UDPSender: Closed connection.");
}

void UDPSender::DropSocketLocked() {
  socket_.Close();
  socket_ = pp::UDPSocket();
  // Ends the generation, so the pending send or any chain step of this socket does nothing when it
  // completes.
  ++generation_;
  send_in_flight_ = false;
  ready_ = false;
}
