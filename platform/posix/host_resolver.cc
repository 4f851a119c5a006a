/*
 * Resolves a host name to IPv4 addresses and completes on the loop of the thread that asked.
 * HostResolver is a thin handle over a shared HostResolverCore, and every queued step holds the
 * core through shared_from_this, so a resolution outlives a released handle. An empty name fails
 * and a dotted address is answered directly. Other names go to Asio's resolver on the network
 * thread. Finish posts each result to the asking loop, where a cancel turns it into
 * PP_ERROR_ABORTED and a success stores what addresses() returns.
 */
#include "platform/posix/host_resolver.h"

#include <arpa/inet.h>

#include <asio/ip/udp.hpp>
#include <mutex>
#include <string>
#include <utility>

#include "platform/posix/network.h"
#include "platform/pp_errors.h"

namespace posix {

namespace {
using asio::ip::udp;
using Loop = std::shared_ptr<pp::LoopBackend>;
}  // namespace

// Shared by the handle and a resolution under way. `resolver_` is touched only
// on the network thread; the rest is guarded by `mutex_`.
class HostResolverCore : public std::enable_shared_from_this<HostResolverCore> {
 public:
  explicit HostResolverCore(Network& network) : network_(network), resolver_(network.io()) {}

  int32_t Resolve(const std::string& host, uint16_t port, const pp::CompletionCallback& callback);
  std::vector<pp::NetAddress> addresses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return addresses_;
  }
  void Cancel();

 private:
  void Finish(const Loop& loop, const pp::CompletionCallback& callback, int32_t result,
              std::vector<pp::NetAddress> found);

  Network& network_;
  udp::resolver resolver_;
  mutable std::mutex mutex_;
  bool pending_ = false;
  bool cancelled_ = false;
  std::vector<pp::NetAddress> addresses_;
};

int32_t HostResolverCore::Resolve(const std::string& host, uint16_t port,
                                  const pp::CompletionCallback& callback) {
  Loop loop = CurrentLoop();
  // Checked first, because without a current loop there is nowhere to deliver the result.
  if (!loop) return PP_ERROR_NO_MESSAGE_LOOP;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once the handle's destructor has cancelled, nothing new starts. Only one resolution may be
    // pending at a time.
    if (cancelled_) return PP_ERROR_FAILED;
    if (pending_) return PP_ERROR_INPROGRESS;
    pending_ = true;
  }
  if (host.empty()) {
    // Even immediate answers go through Finish, so the callback is posted to the loop rather than
    // run inside Resolve.
    Finish(loop, callback, PP_ERROR_NAME_NOT_RESOLVED, {});
    return PP_OK_COMPLETIONPENDING;
  }
  // A dotted address needs no name service. Answered without Asio's resolver,
  // which starts a thread of its own on its first look-up and keeps it for the
  // program's life: the modules resolve nothing else.
  in_addr numeric;
  if (inet_pton(AF_INET, host.c_str(), &numeric) == 1) {
    Finish(loop, callback, PP_OK, {pp::NetAddress::FromHostOrder(ntohl(numeric.s_addr), port)});
    return PP_OK_COMPLETIONPENDING;
  }
  // The look-up starts on the network thread, the only one that touches resolver_. Host and
  // callback are captured by copy, so they stay valid after Resolve returns.
  network_.Run([self = shared_from_this(), host, port, loop, callback] {
    // No "address configured" flag: on a machine whose only IPv4 address is
    // the loopback one, it would make even "127.0.0.1" fail.
    self->resolver_.async_resolve(
        udp::v4(), host, std::to_string(port), udp::resolver::numeric_service,
        [self, port, loop, callback](const std::error_code& error,
                                     const udp::resolver::results_type& results) {
          std::vector<pp::NetAddress> found;
          if (!error) {
            for (const auto& entry : results) {
              const asio::ip::address address = entry.endpoint().address();
              if (address.is_v4()) {
                found.push_back(pp::NetAddress::FromHostOrder(address.to_v4().to_uint(), port));
              }
            }
          }
          int32_t result = PP_OK;
          // A cancel shows up as operation_aborted. Any other error, or a reply with no IPv4
          // entry, counts as not resolved.
          if (error == asio::error::operation_aborted) {
            result = PP_ERROR_ABORTED;
          } else if (error || found.empty()) {
            result = PP_ERROR_NAME_NOT_RESOLVED;
          }
          self->Finish(loop, callback, result, std::move(found));
        });
  });
  return PP_OK_COMPLETIONPENDING;
}

void HostResolverCore::Finish(const Loop& loop, const pp::CompletionCallback& callback,
                              int32_t result, std::vector<pp::NetAddress> found) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared before the post, so a new Resolve is accepted even before this callback has run.
    pending_ = false;
  }
  PostToLoop(loop, [self = shared_from_this(), callback, result, found = std::move(found)] {
    int32_t delivered = result;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      // Cancellation is checked when the work runs on the loop, so a cancel made after the post
      // still aborts it. addresses_ changes only on success.
      if (self->cancelled_) {
        delivered = PP_ERROR_ABORTED;
      } else if (result == PP_OK) {
        self->addresses_ = found;
      }
    }
    callback.Run(delivered);
  });
}

void HostResolverCore::Cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
  }
  // Cancels a look-up under way on the network thread, where resolver_ lives; its handler then
  // reports PP_ERROR_ABORTED.
  network_.Run([self = shared_from_this()] { self->resolver_.cancel(); });
}

HostResolver::HostResolver(Network& network) : core_(std::make_shared<HostResolverCore>(network)) {}

HostResolver::~HostResolver() {
  core_->Cancel();
}

int32_t HostResolver::Resolve(const std::string& host, uint16_t port,
                              const pp::CompletionCallback& callback) {
  return core_->Resolve(host, port, callback);
}

std::vector<pp::NetAddress> HostResolver::addresses() const {
  return core_->addresses();
}

}  // namespace posix
