/*
 * Resolves host names for simulated hosts: NameTable maps lower-cased names to IPv4 addresses, and
 * SimResolver answers one request at a time. The answer, including any injected resolve fault, is
 * decided when Resolve is called and handed to the caller's loop after the LAN's resolve delay.
 */
#include "platform/sim/resolver.h"

#include <cctype>

#include "platform/pp_errors.h"
#include "platform/sim/address.h"
#include "platform/sim/host.h"
#include "platform/sim/lan.h"
#include "platform/sim/loop.h"

namespace sim {
namespace {
std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

void NameTable::Add(std::string_view name, uint32_t address) {
  // Names are stored lower-cased, so lookups ignore case; adding a name twice keeps the last
  // address.
  names_[Lower(name)] = address;
}

std::optional<uint32_t> NameTable::Lookup(std::string_view host) const {
  // A literal IPv4 address wins over any table entry, and "localhost" is answered before the table
  // is searched.
  if (auto address = ParseIpv4(host)) return address;
  const std::string name = Lower(host);
  if (name == "localhost") return kLoopbackAddress;
  auto it = names_.find(name);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

SimResolver::SimResolver(Lan& lan, Host& host) : lan_(lan), host_(host) {}

int32_t SimResolver::Resolve(const std::string& host, uint16_t port,
                             const pp::CompletionCallback& callback) {
  auto loop = SimLoop::CurrentOn(lan_);
  if (!loop) return PP_ERROR_NO_MESSAGE_LOOP;
  if (in_progress_) return PP_ERROR_INPROGRESS;
  in_progress_ = true;
  int32_t result = host_.faults().resolve.Check(host);
  std::vector<pp::NetAddress> found;
  if (result == PP_OK) {
    if (auto address = lan_.names().Lookup(host)) {
      found.push_back(pp::NetAddress::FromHostOrder(*address, port));
    } else {
      result = PP_ERROR_NAME_NOT_RESOLVED;
    }
  }
  // The action holds the resolver through shared_from_this, so it lives until the completion.
  // in_progress_ is cleared and addresses_ set before the callback runs, so the callback may read
  // the result or start another Resolve.
  lan_.scheduler().After(
      lan_.options().resolve_delay_us,
      [self = shared_from_this(), loop, callback, result, found = std::move(found)] {
        self->in_progress_ = false;
        self->addresses_ = found;
        SimLoop::RunAsWork(loop, [&] { callback.Run(result); });
      });
  return PP_OK_COMPLETIONPENDING;
}

}  // namespace sim
